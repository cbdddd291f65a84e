// The settings window's secure-submission fields: what each choice writes into the account's
// section, what the compose window's component gets, and what the window shows again.
#include "AppFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

struct SecurityCase {
    int Security; // combo index
    const char* Login;
    bool Keep;
    const char* Pin;
    const char* Keys; // what follows accountname= in the section
};

const SecurityCase Cases[] = {
    {0, "", false, "", ""},
    {1, "", false, "", "security=none\r\n"},
    {2, "ann@example.org", true, "", "security=starttls\r\nlogin=ann@example.org\r\nkeyring=yes\r\n"},
    {3, "ann", false, "AB:CD:EF", "security=tls\r\nlogin=ann\r\nfingerprint=AB:CD:EF\r\n"},
};

const char* const Head = "[account1]\r\n"
                         "mailserver=mail.example.org\r\n"
                         "userid=ann\r\n"
                         "name=Ann\r\n"
                         "replyto=ann@example.org\r\n"
                         "accountname=Work\r\n";

} // namespace

class SettingsSecurityTest : public AppTest {
protected:
    void Fill(const SecurityCase& C)
    {
        F3->Edit5->setText("Work");
        F3->edit1->setText("Ann");
        F3->edit2->setText("ann");
        F3->edit3->setText("mail.example.org");
        F3->edit4->setText("ann@example.org");
        F3->SecurityCombo->setCurrentIndex(C.Security);
        F3->LoginEdit->setText(C.Login);
        F3->KeyringCheck->setChecked(C.Keep);
        F3->FingerprintEdit->setText(C.Pin);
    }
    void ExpectShown(const SecurityCase& C)
    {
        EXPECT_EQ(F3->SecurityCombo->currentIndex(), C.Security);
        EXPECT_EQ(F3->LoginEdit->text(), C.Login);
        EXPECT_EQ(F3->KeyringCheck->isChecked(), C.Keep);
        EXPECT_EQ(F3->FingerprintEdit->text(), C.Pin);
    }
};

// Each row is saved into a fresh profile, loaded into the component, and shown again at the
// next opening, also after the program starts again.
TEST_F(SettingsSecurityTest, EachChoiceIsSavedLoadedAndShownAgain)
{
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.Keys);
        QFile::remove(QString::fromStdString(IniPath()));
        Start();
        ActivateSettings();
        Fill(c);
        QTest::mouseClick(F3->Update, Qt::LeftButton);
        EXPECT_EQ(ReadFile(IniPath()), std::string(Head) + c.Keys);
        EXPECT_EQ(F1->smtp.Security, c.Security);
        EXPECT_EQ(F1->smtp.LoginName, c.Login);
        EXPECT_EQ(F1->smtp.TLSFingerprint, c.Pin);
        EXPECT_EQ(F1->Account.KeepPassword, c.Keep);

        ActivateMain();
        ActivateSettings();
        ExpectShown(c);
        Stop();
        Start();
        ActivateSettings();
        ExpectShown(c);
        QTest::mouseClick(F3->Update, Qt::LeftButton);
        EXPECT_EQ(ReadFile(IniPath()), std::string(Head) + c.Keys) << "saved again unchanged";
        Stop();
    }
}

// The two accounts keep their own settings; switching shows and loads the chosen one's, and a
// choice set back to plain is written empty rather than left as it was.
TEST_F(SettingsSecurityTest, EachAccountKeepsItsOwn)
{
    WriteFile(IniPath(), std::string(Head) + "security=tls\r\nlogin=ann\r\nmechanism=XOAUTH2\r\n" +
                             "[account2]\r\nmailserver=relay.example.net\r\naccountname=Home\r\n");
    Start();
    EXPECT_EQ(F1->smtp.Security, secTLS);
    EXPECT_EQ(F1->smtp.Mechanism, "XOAUTH2");
    F1->combox->setCurrentIndex(1);
    emit F1->combox->activated(1);
    EXPECT_EQ(F1->smtp.Security, secHelo);
    EXPECT_EQ(F1->smtp.LoginName, "");
    EXPECT_EQ(F1->smtp.Mechanism, "");
    ActivateSettings();
    ExpectShown({0, "", false, "", ""});
    F3->SecurityCombo->setCurrentIndex(2);
    QTest::mouseClick(F3->Update, Qt::LeftButton);
    EXPECT_EQ(F1->smtp.Security, secStartTLS);

    ActivateMain();
    F1->combox->setCurrentIndex(0);
    emit F1->combox->activated(0);
    ActivateSettings();
    ExpectShown({3, "ann", false, "", ""});
    F3->SecurityCombo->setCurrentIndex(0);
    F3->LoginEdit->clear();
    QTest::mouseClick(F3->Update, Qt::LeftButton);
    const std::string text = ReadFile(IniPath());
    EXPECT_NE(text.find("accountname=Work\r\nsecurity=\r\nlogin=\r\nmechanism=XOAUTH2\r\n[account2]"), std::string::npos) << text;
    EXPECT_NE(text.find("accountname=Home\r\nuserid=none\r\nname=none\r\nreplyto=none\r\nsecurity=starttls\r\n"), std::string::npos) << text;
    EXPECT_EQ(F1->smtp.Security, secHelo);
    EXPECT_EQ(F1->smtp.LoginName, "");
    EXPECT_EQ(F1->smtp.Mechanism, "XOAUTH2");
}

// The new fields sit below the ones that were there, which keep their places.
TEST_F(SettingsSecurityTest, NewFieldsBelowTheOldOnes)
{
    Start();
    const int bottom = F3->Update->geometry().bottom();
    EXPECT_EQ(F3->Update->geometry(), QRect(92, 128, 81, 17));
    EXPECT_EQ(F3->edit4->geometry(), QRect(56, 100, 205, 21));
    for (QWidget* w : std::initializer_list<QWidget*>{F3->SecurityCombo, F3->LoginEdit, F3->KeyringCheck, F3->FingerprintEdit}) {
        EXPECT_GT(w->geometry().top(), bottom);
        EXPECT_LE(w->geometry().bottom(), F3->height());
    }
}
