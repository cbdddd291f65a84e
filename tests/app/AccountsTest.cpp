// Account profiles: what the settings window writes, what the compose window loads, and the
// account combo's state while the settings window is active.
#include "AppFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace {

// One account profile. Save types its five values into the settings fields, and ExpectLoaded
// checks them against the compose window's smtp state.
struct Account {
    const char* AccountName;
    const char* Name;
    const char* UserId;
    const char* Host;
    const char* Email;
};

} // namespace

// Every test calls Start before these helpers, because they reach the windows through F1 and F3,
// which Start creates.
class AccountsTest : public AppTest {
protected:
    // Activates the settings window first, then fills all five fields and clicks Update. The tests
    // expect the section written to be the one for the combo's current entry, which is why a
    // second account is saved only after Choose(1).
    void Save(const Account& A)
    {
        ActivateSettings();
        F3->Edit5->setText(A.AccountName);
        F3->edit1->setText(A.Name);
        F3->edit2->setText(A.UserId);
        F3->edit3->setText(A.Host);
        F3->edit4->setText(A.Email);
        QTest::mouseClick(F3->Update, Qt::LeftButton);
    }
    // setCurrentIndex does not emit activated, which Qt sends only for a user's pick, so the
    // signal is emitted by hand to make the compose window load that entry's account.
    void Choose(int Index)
    {
        F1->combox->setCurrentIndex(Index);
        emit F1->combox->activated(Index);
    }
    // The e-mail is checked as sender address and as reply-to alike, since the file stores it
    // once, under replyto.
    void ExpectLoaded(const Account& A)
    {
        EXPECT_EQ(F1->smtp.Host, A.Host);
        EXPECT_EQ(F1->smtp.UserID, A.UserId);
        EXPECT_EQ(F1->smtp.PostMessage.FromName, A.Name);
        EXPECT_EQ(F1->smtp.PostMessage.FromAddress, A.Email);
        EXPECT_EQ(F1->smtp.PostMessage.ReplyTo, A.Email);
    }
};

TEST_F(AccountsTest, SavesEachAccountIntoItsSectionInPlace)
{
    const Account first{"Work", "Ann Smith", "ann", "mail.example.org", "ann@example.org"};
    const Account second{"Home", "Ann", "annie", "smtp.example.net:2525", "annie@example.net"};
    const Account firstAgain{"Office", "A. Smith", "asmith", "relay.example.org", "a.smith@example.org"};
    Start();

    Save(first);
    // Keys are written in this order: mailserver, userid, name, replyto, accountname. Each line
    // ends in CR LF and the names are lower case.
    EXPECT_EQ(ReadFile(IniPath()), "[account1]\r\n"
                                   "mailserver=mail.example.org\r\n"
                                   "userid=ann\r\n"
                                   "name=Ann Smith\r\n"
                                   "replyto=ann@example.org\r\n"
                                   "accountname=Work\r\n");
    // A successful save hides the settings window and enables the combo again.
    EXPECT_FALSE(F3->isVisible());
    EXPECT_TRUE(F1->combox->isEnabled());
    ExpectLoaded(first);

    ActivateMain();
    // Entry 1 is the second account, so this save must append [account2] and leave [account1] byte
    // for byte.
    Choose(1);
    Save(second);
    const std::string section2 = "[account2]\r\n"
                                 "mailserver=smtp.example.net:2525\r\n"
                                 "userid=annie\r\n"
                                 "name=Ann\r\n"
                                 "replyto=annie@example.net\r\n"
                                 "accountname=Home\r\n";
    EXPECT_EQ(ReadFile(IniPath()), "[account1]\r\n"
                                   "mailserver=mail.example.org\r\n"
                                   "userid=ann\r\n"
                                   "name=Ann Smith\r\n"
                                   "replyto=ann@example.org\r\n"
                                   "accountname=Work\r\n" +
                                       section2);
    // The combo entry takes the saved account name.
    EXPECT_EQ(F1->combox->itemText(1), "Home");
    EXPECT_EQ(F1->combox->currentIndex(), 1);
    ExpectLoaded(second);

    ActivateMain();
    Choose(0);
    ExpectLoaded(first);
    // Saving account 1 again rewrites its section where it stands, ahead of section 2, instead of
    // appending a third one.
    Save(firstAgain);
    EXPECT_EQ(ReadFile(IniPath()), "[account1]\r\n"
                                   "mailserver=relay.example.org\r\n"
                                   "userid=asmith\r\n"
                                   "name=A. Smith\r\n"
                                   "replyto=a.smith@example.org\r\n"
                                   "accountname=Office\r\n" +
                                       section2);
    EXPECT_EQ(F1->combox->itemText(0), "Office");
    EXPECT_EQ(F1->combox->itemText(1), "Home");
    EXPECT_EQ(F1->combox->currentIndex(), 0);

    ActivateMain();
    Choose(1);
    ExpectLoaded(second);
}

TEST_F(AccountsTest, HandWrittenSectionLoadsAndIsUpdated)
{
    // A hand-written file: capitalised section and keys, blanks around '=' and a quoted value. The
    // test expects all of it to be read, with the quotes dropped, giving "Mine".
    WriteFile(IniPath(), "[Account1]\r\n"
                         "AccountName = \"Mine\"\r\n"
                         "Name=Bea\r\n"
                         "UserID=bea\r\n"
                         "MailServer=mx.example.org\r\n"
                         "ReplyTo=bea@example.org\r\n");
    Start();
    EXPECT_EQ(F1->combox->itemText(0), "Mine");
    ExpectLoaded({"Mine", "Bea", "bea", "mx.example.org", "bea@example.org"});

    ActivateSettings();
    EXPECT_EQ(F3->Edit5->text(), "Mine");
    EXPECT_EQ(F3->edit1->text(), "Bea");
    F3->edit2->setText("beatrix");
    QTest::mouseClick(F3->Update, Qt::LeftButton);
    const std::string text = ReadFile(IniPath());
    // std::string::find is case-sensitive, so this checks that updating rewrites the existing
    // [Account1] section instead of adding a lower-case duplicate.
    EXPECT_EQ(text.find("[account1]"), std::string::npos) << text;
    EXPECT_NE(text.find("beatrix"), std::string::npos) << text;
    EXPECT_EQ(F1->smtp.UserID, "beatrix");
}

TEST_F(AccountsTest, EmptyEmailReadsBackEmpty)
{
    Start();
    // An untouched field shows "none" as a hint and keeps it; an address the user removes is gone.
    Save({"Blank", "Cy", "cy", "mx", "cy@example.org"});
    // The same account is saved again with the e-mail field emptied, which must write an empty
    // replyto value.
    Save({"Blank", "Cy", "cy", "mx", ""});
    EXPECT_NE(ReadFile(IniPath()).find("replyto=\r\n"), std::string::npos);
    // Stop and Start recreate all three windows, so the empty address must come back from the
    // file, not from memory.
    Stop();
    Start();
    ExpectLoaded({"Blank", "Cy", "cy", "mx", ""});
}

TEST_F(AccountsTest, ComboDisabledWhileSettingsActive)
{
    Start();
    ActivateSettings();
    EXPECT_FALSE(F1->combox->isEnabled());
    F3->close();
    EXPECT_TRUE(F1->combox->isEnabled());
    // Closing the settings window re-enables the combo but writes no file.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(IniPath()))) << "closing saves nothing";

    // Typing that was not saved survives a visit to the compose window; closing discards it.
    ActivateSettings();
    F3->edit1->setText("unsaved");
    ActivateMain();
    ActivateSettings();
    EXPECT_EQ(F3->edit1->text(), "unsaved");
    EXPECT_FALSE(F1->combox->isEnabled());
    // Closing drops the unsaved text. On the next visit the field is empty and shows only the
    // hint.
    F3->close();
    ActivateSettings();
    EXPECT_EQ(F3->edit1->text(), "");
    EXPECT_EQ(F3->edit1->placeholderText(), "none");
    EXPECT_FALSE(F1->combox->isEnabled());
    // Update with nothing typed still ends the settings visit and re-enables the combo.
    QTest::mouseClick(F3->Update, Qt::LeftButton);
    EXPECT_TRUE(F1->combox->isEnabled());
}

// "none" is shown as a grey hint in an empty field and saved as "none" again when left so;
// a field the user empties is saved empty.
TEST_F(AccountsTest, NoneShowsAsAHintAndIsKeptInTheFile)
{
    Start();
    ActivateSettings();
    // On a fresh start, each of the four fields is empty and carries "none" as its placeholder.
    for (QLineEdit* edit : {F3->edit1, F3->edit2, F3->edit3, F3->edit4}) {
        EXPECT_EQ(edit->text(), "");
        EXPECT_EQ(edit->placeholderText(), "none");
    }
    EXPECT_NE(F3->edit3->toolTip().indexOf("name:port"), -1);
    F3->edit3->setFocus();
    QTest::keyClicks(F3->edit3, "mail.example.org:2525");
    F3->edit4->setFocus();
    QTest::keyClicks(F3->edit4, "x");
    // Typing and then deleting counts as emptying the field, so replyto is written empty, while
    // the untouched userid and name fields keep "none". The account name defaults to "UnNamed 1".
    QTest::keyClick(F3->edit4, Qt::Key_Backspace);
    QTest::mouseClick(F3->Update, Qt::LeftButton);
    EXPECT_EQ(ReadFile(IniPath()), "[account1]\r\nmailserver=mail.example.org:2525\r\nuserid=none\r\nname=none\r\n"
                                   "replyto=\r\naccountname=UnNamed 1\r\n");
    // "none" reaches the smtp state as literal text.
    EXPECT_EQ(F1->smtp.UserID, "none");
    EXPECT_EQ(F1->smtp.PostMessage.FromAddress, "");

    // A real value shows as itself, without a hint.
    ActivateSettings();
    EXPECT_EQ(F3->edit3->text(), "mail.example.org:2525");
    EXPECT_EQ(F3->edit3->placeholderText(), "");
}

TEST_F(AccountsTest, TheAccountComboTakesNoTypedText)
{
    Start();
    EXPECT_FALSE(F1->combox->isEditable());
    F1->combox->setFocus();
    QTest::keyClicks(F1->combox, "typed");
    // ASSERT stops the test here, so itemText(1) is never read when there are fewer than two
    // entries.
    ASSERT_EQ(F1->combox->count(), 2);
    EXPECT_EQ(F1->combox->itemText(0), "UnNamed 1");
    EXPECT_EQ(F1->combox->itemText(1), "UnNamed 2");
}

TEST_F(AccountsTest, UnwritableFileIsReportedAndChangesNothingElse)
{
    Start();
    // A directory in the file's place cannot be written, whoever runs the test.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(IniPath())));
    ActivateSettings();
    F3->edit3->setText("new.example.org");

    QString shown;
    QString caption;
    ModalDriver driver;
    // Runs when the message box appears during the click below; accept closes the box so
    // mouseClick can return.
    driver.Then([&](QWidget* Box) {
        auto* m = qobject_cast<QMessageBox*>(Box);
        ASSERT_NE(m, nullptr);
        shown = m->text();
        caption = m->windowTitle();
        m->accept();
    });
    QTest::mouseClick(F3->Update, Qt::LeftButton);
    EXPECT_EQ(caption, "Quillpost");
    EXPECT_EQ(shown.toStdString(), "Unable to write to " + ExeDir().toStdString() + "//quillpost.ini.");
    // After a failed save the window stays open, the combo stays disabled and the host keeps its
    // old "none".
    EXPECT_FALSE(F1->combox->isEnabled());
    EXPECT_TRUE(F3->isVisible());
    EXPECT_EQ(F1->smtp.Host, "none");

    // The typing survives the box, and the front given back to the window after it, so the
    // user can mend the cause and save again.
    ActivateSettings();
    EXPECT_EQ(F3->edit3->text(), "new.example.org");
    // Removing the directory lets the second click write the file.
    ASSERT_TRUE(QDir().rmdir(QString::fromStdString(IniPath())));
    QTest::mouseClick(F3->Update, Qt::LeftButton);
    EXPECT_NE(ReadFile(IniPath()).find("mailserver=new.example.org\r\n"), std::string::npos);
    EXPECT_EQ(F1->smtp.Host, "new.example.org");
}

TEST_F(AccountsTest, ReturningFromAnotherProgramKeepsTheTyping)
{
    Start();
    ActivateSettings();
    F3->edit1->setText("typed");
    // The whole program loses the front and gets it back: the settings window stays the
    // program's active window all along.
    QApplication::setActiveWindow(nullptr);
    QApplication::setActiveWindow(F3.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(F3.get(), 1000));
    EXPECT_EQ(F3->edit1->text(), "typed");
}

TEST_F(AccountsTest, AccountNameIsTheSelectedEntry)
{
    Start();
    // Text typed into the combo's edit part names no account.
    F1->combox->setEditText("typed");
    ActivateSettings();
    EXPECT_EQ(F3->Edit5->text(), "UnNamed 1");
}

TEST_F(AccountsTest, SettingsFieldsLimitTyping)
{
    Start();
    ActivateSettings();
    // Each field is paired with its length limit. Typing five characters beyond the limit must
    // leave exactly the limit, e.g. 65 keys in edit1 leave 60.
    const std::pair<QLineEdit*, int> limits[] = {{F3->edit1, 60}, {F3->edit2, 40}, {F3->edit3, 60}, {F3->edit4, 80}};
    for (const auto& [Edit, Limit] : limits) {
        Edit->clear();
        QTest::keyClicks(Edit, QString(Limit + 5, 'k'));
        EXPECT_EQ(Edit->text().size(), Limit);
    }
    F3->Edit5->clear();
    QTest::keyClicks(F3->Edit5, QString(120, 'k'));
    EXPECT_EQ(F3->Edit5->text().size(), 120) << "the account name has no limit";
}

TEST_F(AccountsTest, TabOrderStartsAtTheSenderName)
{
    Start();
    ActivateSettings();
    // The last entry repeats edit1 to show that Tab wraps from FingerprintEdit back to the first
    // field.
    const QWidget* order[] = {F3->edit1,         F3->edit2,     F3->edit3,        F3->edit4,
                              F3->Update,        F3->Edit5,     F3->SecurityCombo, F3->LoginEdit,
                              F3->KeyringCheck,  F3->FingerprintEdit, F3->edit1};
    EXPECT_EQ(QApplication::focusWidget(), order[0]) << "the first field has the focus when the window opens";
    for (size_t i = 1; i < std::size(order); ++i) {
        // The Tab key goes to whichever widget has focus at that moment, so each step follows the
        // real focus chain.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << i;
    }
}
