// Start-up: the command line split into recipient and subject, the first account, the
// current directory, and the typing limit of the subject.
#include "AppFixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct CommandLineCase {
    std::string Argument;
    std::string Recipient;
    std::string Subject;
};

const std::string LongTail = std::string(99, 'x') + "yz";

} // namespace

TEST_F(AppTest, CommandLineFillsRecipientAndSubject)
{
    // An argument that is not a mailto: link is lower-cased, reduced to its address and
    // split at its first "?".
    const CommandLineCase cases[] = {
        {"", "", ""},
        {"Ann?Subject=Hi", "ann", "?subject=hi"},
        {"ann", "ann", ""},
        {"Ann@Example.org", "ann@example.org", ""},
        {"news:ann?subject=re: hi", "ann", "?subject=re"},
        {"Ann <Ann@X.org>", "ann@x.org", ""},
        {" mailto:ann?subject=Hi", "ann", "?subject=hi"},
        // The subject takes 100 characters from the "?" on; the rest stays with the recipient.
        {"bob?" + LongTail, "bobyz", "?" + std::string(99, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Argument);
        Start(c.Argument);
        EXPECT_EQ(F1->memo2->toPlainText().toStdString(), c.Recipient);
        EXPECT_EQ(F1->Edit2->text().toStdString(), c.Subject);
        TearDown();
    }
}

TEST_F(AppTest, NoProfileFileGivesDefaultAccounts)
{
    Start();
    EXPECT_EQ(F1->StatusBar1->currentMessage(), "Idle");
    ASSERT_EQ(F1->combox->count(), 2);
    EXPECT_EQ(F1->combox->itemText(0), "UnNamed 1");
    EXPECT_EQ(F1->combox->itemText(1), "UnNamed 2");
    EXPECT_EQ(F1->combox->currentIndex(), 0);
    EXPECT_EQ(F1->smtp.Host, "none");
    EXPECT_EQ(F1->smtp.UserID, "none");
    EXPECT_EQ(F1->smtp.PostMessage.FromName, "none");
    EXPECT_EQ(F1->smtp.PostMessage.FromAddress, "none");
    EXPECT_EQ(F1->smtp.PostMessage.ReplyTo, "none");
    EXPECT_EQ(F1->smtp.Port, 25);
    EXPECT_EQ(F1->smtp.TimeOut, 20000);
    EXPECT_EQ(F1->smtp.PostMessage.LocalProgram, "Pellicork's Quillpost");
    EXPECT_EQ(AppDir, ExeDir().toStdString() + "/");
    EXPECT_EQ(QDir::currentPath(), ExeDir());
}

TEST_F(AppTest, MailtoLinkFillsTheFields)
{
    const struct {
        std::string Link;
        QString Recipients;
        QString Subject;
        QString Body;
    } cases[] = {
        {"mailto:ann@example.org?subject=Hello%20World&body=Hi", "ann@example.org", "Hello World", "Hi"},
        {"MAILTO:Ann@Example.org?Subject=Hello%20World", "Ann@Example.org", "Hello World", ""},
        {"mailto:ann?subject=re: hi", "ann", "re: hi", ""},
        {"mailto:a@x.org,b@x.org?cc=c@x.org&bcc=d@x.org&body=Line%201%0D%0ALine%202&subject=caf%C3%A9",
         "a@x.org\nb@x.org\nCc: c@x.org\nBcc: d@x.org", QString::fromUtf8("caf\xC3\xA9"), "Line 1\nLine 2"},
        // A long subject from a link is kept whole, and nothing of it reaches the recipients.
        {"mailto:bob?subject=" + std::string(150, 's'), "bob", QString(150, 's'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Link);
        Start(c.Link);
        EXPECT_EQ(F1->memo2->toPlainText(), c.Recipients);
        EXPECT_EQ(F1->Edit2->text(), c.Subject);
        EXPECT_EQ(F1->Memo1->toPlainText(), c.Body);
        EXPECT_EQ(F1->combox->currentIndex(), 0);
        EXPECT_EQ(AppDir, ExeDir().toStdString() + "/");
        TearDown();
    }
}

TEST_F(AppTest, SubjectLimitBindsTypingOnly)
{
    Start("bob?" + LongTail);
    ASSERT_EQ(F1->Edit2->text().size(), 100);
    QTest::keyClicks(F1->Edit2, "more");
    EXPECT_EQ(F1->Edit2->text().size(), 100) << "typing must not grow a text beyond the limit";
    QTest::keyClick(F1->Edit2, Qt::Key_Backspace);
    EXPECT_EQ(F1->Edit2->text().size(), 99) << "a long text can still be shortened";

    F1->Edit2->clear();
    QTest::keyClicks(F1->Edit2, QString(70, 'a'));
    EXPECT_EQ(F1->Edit2->text(), QString(60, 'a'));
}

TEST_F(AppTest, ActivationSelectsFirstRecipientCharacter)
{
    Start("ann");
    ActivateMain();
    const QTextCursor cursor = F1->memo2->textCursor();
    EXPECT_EQ(cursor.selectionStart(), 0);
    EXPECT_EQ(cursor.selectedText(), "a");
    EXPECT_TRUE(F1->memo2->hasFocus());
}

TEST_F(AppTest, OnlyMovingHereFromAnotherWindowOfTheProgramActivates)
{
    Start("ann");
    ActivateMain();
    const auto cursorAtEnd = [this] {
        QTextCursor cursor = F1->memo2->textCursor();
        cursor.movePosition(QTextCursor::End);
        F1->memo2->setTextCursor(cursor);
    };
    cursorAtEnd();
    // Leaving for another program and coming back leaves the recipients as the user had them.
    QApplication::setActiveWindow(nullptr);
    QApplication::setActiveWindow(F1.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(F1.get(), 1000));
    EXPECT_FALSE(F1->memo2->textCursor().hasSelection());
    EXPECT_EQ(F1->memo2->textCursor().position(), 3);

    // Coming from the settings window is an activation.
    ActivateSettings();
    ActivateMain();
    EXPECT_EQ(F1->memo2->textCursor().selectedText(), "a");
}

namespace {

// Runs Body with XDG_CONFIG_HOME set to Config's folder.
void WithConfigHome(const QTemporaryDir& Config, const std::function<void()>& Body)
{
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", Config.path().toUtf8());
    Body();
    if (saved.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", saved);
}

} // namespace

TEST_F(AppTest, ProfileDirFallsBackToUserDirectory)
{
    QTemporaryDir config;
    const std::string userDir = (config.path() + "/quillpost/").toStdString();
    const struct {
        std::string Exe;
        std::string Dir;
    } cases[] = {
        // A directory that does not exist cannot be written either.
        {"/nonexistent-quillpost-dir/quillpost", userDir},
        // Installed programs keep their profile per user, also when root could write beside them.
        {"/usr/bin/quillpost", userDir},
        {"/bin/quillpost", userDir},
        {"/usr/local/bin/quillpost", userDir},
        {"/usr/local/bin/../bin/quillpost", userDir},
        // A program run from its own build folder keeps its profile beside it.
        {ExeDir().toStdString() + "/quillpost", ExeDir().toStdString() + "/"},
    };
    for (const auto& c : cases) {
        std::string chosen;
        WithConfigHome(config, [&] { chosen = ProfileDir(c.Exe); });
        EXPECT_EQ(chosen, c.Dir) << c.Exe;
    }
    EXPECT_TRUE(QDir(config.path() + "/quillpost").exists());
}

TEST_F(AppTest, ProfileDirOfAnotherUsersFolderIsPerUser)
{
    // A folder everybody may write but that belongs to someone else.
    const QString shared = ExeDir() + "/shared";
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(::chmod(shared.toLocal8Bit().constData(), 0777), 0);
    if (::chown(shared.toLocal8Bit().constData(), 65534, 65534) != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    QTemporaryDir config;
    std::string chosen;
    WithConfigHome(config, [&] { chosen = ProfileDir((shared + "/quillpost").toStdString()); });
    EXPECT_EQ(chosen, (config.path() + "/quillpost/").toStdString());
}

TEST_F(AppTest, ClosingTheMainWindowEndsTheProgram)
{
    Start();
    F2->show();
    F3->show();
    QTimer::singleShot(0, [this] { F1->close(); });
    // Should the loop not end by itself, this ends it with a distinct result.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    limit.start(2000);
    EXPECT_EQ(QApplication::exec(), 0);
}

TEST(SplitHost, PortOnlyWhenWrittenAsNumber)
{
    const struct {
        const char* Written;
        const char* Name;
        int Port;
    } cases[] = {
        {"mail.example.org", "mail.example.org", 25}, {"127.0.0.1:2525", "127.0.0.1", 2525},
        {"mail:1", "mail", 1},                         {"mail:65535", "mail", 65535},
        {"mail:65536", "mail:65536", 25},              {"mail:0", "mail:0", 25},
        {"mail:", "mail:", 25},                        {"mail:2x5", "mail:2x5", 25},
        {"a:b:587", "a:b", 587},                       {"", "", 25},
        {"[::1]:587", "::1", 587},                     {"[2001:db8::25]:465", "2001:db8::25", 465},
        {"[::1]", "::1", 25},                          {"::1", "::1", 25},
        {"2001:db8::25", "2001:db8::25", 25},          {"[127.0.0.1]:2525", "127.0.0.1", 2525},
        {"[::1]:", "[::1]:", 25},                      {"[::1]:0", "[::1]:0", 25},
        {"[::1]587", "[::1]587", 25},                  {"[::1:587", "[::1:587", 25},
    };
    for (const auto& c : cases) {
        std::string name;
        int port = 0;
        SplitHost(c.Written, name, port);
        EXPECT_EQ(name, c.Name) << c.Written;
        EXPECT_EQ(port, c.Port) << c.Written;
    }
}

// STARTTLS and TLS without a port in the host go to the submission ports; a written port wins.
TEST(SplitHost, DefaultPortFollowsTheSecurity)
{
    const struct {
        TSecurity Security;
        const char* Written;
        int Port;
    } cases[] = {
        {secHelo, "mail", 25},           {secNone, "mail", 25},        {secStartTLS, "mail", 587},
        {secTLS, "mail", 465},           {secStartTLS, "mail:25", 25}, {secTLS, "mail:2525", 2525},
        {secStartTLS, "[::1]", 587},     {secTLS, "::1", 465},         {secTLS, "mail:0", 465},
    };
    for (const auto& c : cases) {
        std::string name;
        int port = 0;
        SplitHost(c.Written, name, port, DefaultPort(c.Security));
        EXPECT_EQ(port, c.Port) << c.Written << " security " << int(c.Security);
    }
}
