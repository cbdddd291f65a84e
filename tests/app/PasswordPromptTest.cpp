// The window's password step against aiosmtpd with STARTTLS and a login, with gnome-keyring in
// the private session that private-keyring.sh starts: the kept password, the prompt, its
// "Remember", a refused password asked again, a prompt canceled, and the keyring box of the settings.
#include "AppFixture.h"
#include "SubmissionServer.h"

#include "app/Keyring.h"
#include "app/PasswordPrompt.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <cstdlib>

namespace {

const char* const Right = "s3cret-Pa55";
const char* const Wrong = "not-the-Pa55";

} // namespace

class PasswordPromptTest : public AppTest {
protected:
    static void SetUpTestSuite() { Login = std::make_unique<TSubmissionServer>(std::string("ann:") + Right); }
    static void TearDownTestSuite() { Login.reset(); }
    void SetUp() override
    {
        AppTest::SetUp();
        const char* privateKeyring = std::getenv("QP_PRIVATE_KEYRING");
        ASSERT_TRUE(privateKeyring && std::string(privateKeyring) == "1") << "run through tests/app/private-keyring.sh";
        Trust = std::make_unique<TTrustedCa>(Login->Certs);
        DeleteKeyringPassword(Key());
        Before = Login->Server.Count();
    }
    void TearDown() override
    {
        Trust.reset();
        AppTest::TearDown();
    }

    static std::string Host() { return "127.0.0.1:" + std::to_string(Login->Server.Port()); }
    static std::string Key() { return "ann@" + Host(); }
    std::string Head() const
    {
        return "[account1]\r\nmailserver=" + Host() +
               "\r\nuserid=tester\r\nname=Ann\r\nreplyto=ann@example.org\r\naccountname=Work\r\nsecurity=starttls\r\nlogin=ann\r\n";
    }
    void StartWith(const std::string& KeyringLine)
    {
        WriteFile(IniPath(), Head() + KeyringLine);
        Start();
        QObject::connect(F1->StatusBar1, &QStatusBar::messageChanged,
                         [this](const QString& Text) { Statuses.push_back(Text.toStdString()); });
        F1->memo2->setPlainText("bob@example.org");
        F1->Edit2->setText("Hello");
        F1->Memo1->setPlainText("Hi Bob");
    }
    void ClickSend() { QTest::mouseClick(F1->ToolButton1, Qt::LeftButton); }
    // Answers a password prompt; Refusal is the server's line it must show ("" for none).
    static ModalDriver::Action Answer(const char* Password, bool Remember, const char* Refusal)
    {
        return [=](QWidget* W) {
            auto* prompt = qobject_cast<TPasswordPrompt*>(W);
            ASSERT_NE(prompt, nullptr) << W->windowTitle().toStdString();
            EXPECT_EQ(prompt->Question->text().toStdString(), "Password for ann at " + Host() + ":");
            EXPECT_EQ(prompt->RefusalLabel->isVisibleTo(prompt), *Refusal != '\0');
            EXPECT_NE(prompt->RefusalLabel->text().toStdString().find(Refusal), std::string::npos)
                << prompt->RefusalLabel->text().toStdString();
            EXPECT_EQ(prompt->PasswordEdit->echoMode(), QLineEdit::Password);
            EXPECT_TRUE(prompt->PasswordEdit->text().isEmpty());
            QTest::keyClicks(prompt->PasswordEdit, Password);
            prompt->RememberCheck->setChecked(Remember);
            QTest::mouseClick(prompt->OkButton, Qt::LeftButton);
        };
    }
    static ModalDriver::Action Cancel()
    {
        return [](QWidget* W) {
            auto* prompt = qobject_cast<TPasswordPrompt*>(W);
            ASSERT_NE(prompt, nullptr);
            QTest::mouseClick(prompt->CancelButton, Qt::LeftButton);
        };
    }
    void ExpectNoPasswordShown()
    {
        for (const auto& status : Statuses) {
            EXPECT_EQ(status.find(Right), std::string::npos) << status;
            EXPECT_EQ(status.find(Wrong), std::string::npos) << status;
        }
    }
    int Sent() const { return Login->Server.Count() - Before; }

    static std::unique_ptr<TSubmissionServer> Login;
    std::unique_ptr<TTrustedCa> Trust;
    int Before = 0;
    std::vector<std::string> Statuses;
};

std::unique_ptr<TSubmissionServer> PasswordPromptTest::Login;

// The watchdog fails the test should any dialog come up.
TEST_F(PasswordPromptTest, AKeptPasswordSendsWithoutAsking)
{
    WriteKeyringPassword(Key(), Right);
    StartWith("keyring=yes\r\n");
    ClickSend();
    EXPECT_EQ(Sent(), 1);
    ASSERT_FALSE(Statuses.empty());
    EXPECT_EQ(Statuses.back(), "Idle  -  Message Sent!");
    EXPECT_TRUE(F1->ToolBar1->isEnabled());
    ExpectNoPasswordShown();
}

TEST_F(PasswordPromptTest, PromptedPasswordIsRememberedOnlyWhenAsked)
{
    for (const bool remember : {false, true}) {
        SCOPED_TRACE(remember);
        StartWith("");
        ModalDriver driver;
        driver.Then(Answer(Right, remember, ""));
        ClickSend();
        EXPECT_TRUE(driver.Done());
        EXPECT_EQ(Sent(), remember ? 2 : 1);
        EXPECT_EQ(ReadKeyringPassword(Key()), remember ? std::optional<std::string>(Right) : std::nullopt);
        const std::string profile = ReadFile(IniPath());
        EXPECT_EQ(profile, Head() + (remember ? "keyring=yes\r\n" : "")) << "the choice is the account's";
        EXPECT_EQ(profile.find(Right), std::string::npos);
        ExpectNoPasswordShown();
        Stop();
    }
    // Remembered, the next start sends without a prompt.
    StartWith("keyring=yes\r\n");
    ClickSend();
    EXPECT_EQ(Sent(), 3);
}

// The prompt asks again with the server's refusal, never with the password; the refused one
// was not kept. Nothing is sent until the login succeeds.
TEST_F(PasswordPromptTest, ARefusedPasswordIsAskedForAgain)
{
    StartWith("");
    ModalDriver driver;
    driver.Then(Answer(Wrong, true, ""));
    driver.Then([](QWidget* W) {
        auto* prompt = qobject_cast<TPasswordPrompt*>(W);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(ReadKeyringPassword(Key()), std::nullopt) << "a refused password leaves the keyring";
        EXPECT_EQ(prompt->RefusalLabel->text().toStdString().find(Wrong), std::string::npos);
        EXPECT_TRUE(prompt->RememberCheck->isChecked());
        Answer(Right, true, "535")(W);
    });
    ClickSend();
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(Sent(), 1);
    EXPECT_EQ(ReadKeyringPassword(Key()), Right);
    ExpectNoPasswordShown();
}

// A kept password the server refuses is removed and asked for; canceling then ends the send
// with no box (the watchdog fails the test on one) and nothing sent.
TEST_F(PasswordPromptTest, CancelEndsTheSendWithoutABox)
{
    WriteKeyringPassword(Key(), Wrong);
    StartWith("keyring=yes\r\n");
    ModalDriver driver;
    driver.Then(Cancel());
    ClickSend();
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(Sent(), 0);
    EXPECT_EQ(ReadKeyringPassword(Key()), std::nullopt);
    EXPECT_TRUE(F1->ToolBar1->isEnabled());
    EXPECT_FALSE(F1->smtp.Connected);
    EXPECT_EQ(F1->StatusBar1->currentMessage(), "Idle");
    EXPECT_EQ(F1->memo2->toPlainText(), "bob@example.org") << "the message is kept for another try";
    ExpectNoPasswordShown();

    // Canceled at the first asking, before any connection.
    Stop();
    StartWith("");
    ModalDriver first;
    first.Then(Cancel());
    ClickSend();
    EXPECT_TRUE(first.Done());
    EXPECT_EQ(Sent(), 0);
    EXPECT_EQ(F1->StatusBar1->currentMessage(), "Idle");
}

// Saving the settings takes the kept password out of the keyring when the box is unticked or
// the account now logs in under another name; saved as it was, the password stays.
TEST_F(PasswordPromptTest, SettingsThatNoLongerKeepThePasswordRemoveIt)
{
    const struct {
        const char* Name;
        bool Keep;
        const char* Login;
        bool StaysKept;
    } cases[] = {
        {"saved as it was", true, "ann", true},
        {"box unticked", false, "ann", false},
        {"another login", true, "ann2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteKeyringPassword(Key(), Right);
        StartWith("keyring=yes\r\n");
        ActivateSettings();
        ASSERT_TRUE(F3->KeyringCheck->isChecked());
        F3->KeyringCheck->setChecked(c.Keep);
        F3->LoginEdit->setText(c.Login);
        QTest::mouseClick(F3->Update, Qt::LeftButton);
        EXPECT_EQ(ReadKeyringPassword(Key()), c.StaysKept ? std::optional<std::string>(Right) : std::nullopt);
        EXPECT_EQ(ReadFile(IniPath()).find("keyring=yes") != std::string::npos, c.Keep);
        Stop();
    }
}
