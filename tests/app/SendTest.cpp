// Sending from the window: status texts, progress, fields and tool bar, against Debian's
// aiosmtpd for whole sends and a scripted peer for the server's refusals.
#include "AppFixture.h"
#include "AiosmtpdServer.h"
#include "SmtpServer.h"

#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <map>
#include <memory>
#include <regex>

namespace {

// The stored message without the Date and Message-ID lines the window gives every
// message (after Reply-To); fails the test when they are missing or malformed.
std::string WithoutStamp(const std::string& Message)
{
    // The match starts with the CR LF that ends the Reply-To line and runs through the CR LF after
    // the Message-ID line. The date must have a weekday, a one or two digit day, a capitalised
    // three-letter month, a four-digit year, a time and a signed four-digit offset. The id must be
    // hex digits and dots at example.org, so a stamp in any other shape counts as missing.
    static const std::regex stamp("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{1,2} [A-Z][a-z]{2} \\d{4} "
                                  "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\nMessage-ID: <[0-9a-f.]+@example\\.org>\r\n");
    std::smatch found;
    if (!std::regex_search(Message, found, stamp)) {
        // Only the header is printed, up to the first blank line, so a long body does not bury the
        // failure.
        ADD_FAILURE() << "no Date and Message-ID lines in\n" << Message.substr(0, Message.find("\r\n\r\n"));
        // The text comes back unchanged, so the caller's comparison with the stampless text fails
        // as well.
        return Message;
    }
    // One CR LF goes back in because the match took both the one before Date and the one after
    // Message-ID. For example, "Reply-To: a\r\nDate: …\r\nMessage-ID: <…>\r\nMime-Version" becomes
    // "Reply-To: a\r\nMime-Version".
    return found.prefix().str() + "\r\n" + found.suffix().str();
}

} // namespace

// Each test writes its own profile and starts the program, while one aiosmtpd server serves the
// whole suite. Statuses and BarEnabled grow together, one entry per status bar change, so index i
// pairs a text with the tool bar's state at that moment.
class SendTest : public AppTest {
protected:
    // The server is started once for the suite, so tests tell their own delivery apart by the
    // count taken before the send.
    static void SetUpTestSuite() { Server = std::make_unique<AiosmtpdServer>(); }
    static void TearDownTestSuite() { Server.reset(); }

    // Starts the program with account 1 sending through Host.
    void StartWith(const std::string& Host, const std::string& Email = "ann@example.org")
    {
        // An empty Email writes an empty replyto=, which makes the window ask for a from address
        // at send time.
        WriteFile(IniPath(), "[account1]\r\nmailserver=" + Host + "\r\nuserid=tester\r\nname=Ann\r\nreplyto=" +
                                 Email + "\r\naccountname=Work\r\n");
        Start();
        // The connection is made after Start, so only status changes made after startup are
        // recorded.
        QObject::connect(F1->StatusBar1, &QStatusBar::messageChanged, [this](const QString& Text) {
            Statuses.push_back(Text.toStdString());
            BarEnabled.push_back(F1->ToolBar1->isEnabled());
        });
    }
    std::string ServerHost() const { return "127.0.0.1:" + std::to_string(Server->Port()); }
    void Compose(const QString& To, const QString& Subject, const QString& Body)
    {
        F1->memo2->setPlainText(To);
        F1->Edit2->setText(Subject);
        F1->Memo1->setPlainText(Body);
    }
    void ClickSend() { QTest::mouseClick(F1->ToolButton1, Qt::LeftButton); }
    // Expects the error box with Text; checks the window's state while it is shown.
    void ExpectErrorBox(ModalDriver& Driver, const std::string& Text, std::function<void()> WhileShown = {})
    {
        // The handler runs later, when the box opens inside ClickSend, so Text and WhileShown are
        // copied rather than referenced. It checks that the tool bar is enabled again and the
        // component is disconnected while the box is still open.
        Driver.Then([=, this](QWidget* W) {
            auto* box = qobject_cast<QMessageBox*>(W);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), "Quillpost");
            EXPECT_EQ(box->text().toStdString(), Text);
            EXPECT_TRUE(F1->ToolBar1->isEnabled());
            EXPECT_FALSE(F1->smtp.Connected);
            if (WhileShown)
                WhileShown();
            // Accepting ends the box's modal loop, which lets the click that started the send
            // return.
            box->accept();
        });
    }
    // These are the values the failing tests pass to Compose; a failed send must leave them in
    // place.
    void ExpectFieldsKept()
    {
        EXPECT_EQ(F1->memo2->toPlainText(), "bob@example.org");
        EXPECT_EQ(F1->Edit2->text(), "Hello");
        EXPECT_EQ(F1->Memo1->toPlainText(), "Hi Bob");
    }

    // The member is static so the one server outlives each test's fixture object. Its definition
    // follows the class.
    static std::unique_ptr<AiosmtpdServer> Server;
    std::vector<std::string> Statuses;
    std::vector<bool> BarEnabled;
};

std::unique_ptr<AiosmtpdServer> SendTest::Server;

TEST_F(SendTest, WholeSendShowsProgressAndClearsFields)
{
    struct Case {
        int BodyBytes;
        const char* LastProgress;
    };
    // The last progress text is expected to read 0kb for a body under a kilobyte and 1kb for a
    // body of 1500 bytes.
    for (const Case c : {Case{999, "Sending Message....0kb of 0kb"}, Case{1500, "Sending Message....1kb of 1kb"}}) {
        SCOPED_TRACE(c.BodyBytes);
        StartWith(ServerHost());
        // Body lines of 100 bytes with their CR LF (servers refuse longer lines) make the stream.
        std::string typed, body;
        // Each pass takes up to 100 bytes. For 999 bytes, nine lines of 98 'b' plus CR LF make
        // 900, then the 99 left give a line of 97, for 999 in all. The memo gets plain newlines,
        // while the expected body has CR LF.
        for (int left = c.BodyBytes; left > 0; left -= 100) {
            const std::string line(std::min(left, 100) - 2, 'b');
            typed += (typed.empty() ? "" : "\n") + line;
            body += line + "\r\n";
        }
        ASSERT_EQ(body.size(), size_t(c.BodyBytes));
        Compose("bob@example.org", "Hello", QString::fromStdString(typed));
        const int before = Server->Count();

        ClickSend();

        ASSERT_EQ(Server->Count(), before + 1);
        const auto stored = Server->Message(before + 1);
        EXPECT_EQ(stored.MailFrom, "ann@example.org");
        EXPECT_EQ(stored.RcptTos, std::vector<std::string>{"bob@example.org"});
        // The expected text has an empty line and then one more CR LF before the body, as the
        // server stores it.
        EXPECT_EQ(WithoutStamp(stored.Message), "From: Ann<ann@example.org>\r\n"
                                  "To: bob@example.org\r\n"
                                  "Subject: Hello\r\n"
                                  "X-Mailer: Pellicork's Quillpost\r\n"
                                  "Reply-To: ann@example.org\r\n"
                                  "Mime-Version: 1.0\r\n"
                                  "Content-Type: text/plain; charset=us-ascii\r\n"
                                  "\r\n\r\n" +
                                      body);

        // At least four entries are needed: connecting, sending, the last progress text and the
        // sent message.
        ASSERT_GE(Statuses.size(), 4u);
        EXPECT_EQ(Statuses[0], "Connecting...");
        EXPECT_EQ(Statuses[1], "Sending Message....");
        EXPECT_EQ(Statuses[Statuses.size() - 2], c.LastProgress);
        EXPECT_EQ(Statuses.back(), "Idle  -  Message Sent!");
        // rfind with position 0 is a starts-with test. Every status between the second and the
        // last must be a progress text.
        for (size_t i = 2; i + 1 < Statuses.size(); ++i)
            EXPECT_EQ(Statuses[i].rfind("Sending Message....", 0), 0u) << Statuses[i];
        // Each recorded change happened with the tool bar disabled, so the bar is off for the
        // whole send.
        for (bool enabled : BarEnabled)
            EXPECT_FALSE(enabled) << "the tool bar is disabled during the send";
        EXPECT_TRUE(F1->ToolBar1->isEnabled());
        EXPECT_FALSE(F1->smtp.Connected);

        EXPECT_TRUE(F1->memo2->toPlainText().isEmpty());
        EXPECT_TRUE(F1->Edit2->text().isEmpty());
        EXPECT_TRUE(F1->Memo1->toPlainText().isEmpty());
        EXPECT_EQ(F1->combox->currentText(), "Work");
        EXPECT_EQ(F1->smtp.Host, ServerHost()) << "the account's host stays as written";
        EXPECT_EQ(F1->smtp.PostMessage.FromAddress, "ann@example.org");
        // Statuses belong to the fixture, so they are cleared and the program stopped before the
        // next case starts it again.
        Statuses.clear();
        BarEnabled.clear();
        TearDown();
    }
}

TEST_F(SendTest, AttachmentsAreEncodedWithStatusTexts)
{
    StartWith(ServerHost());
    // The same file is listed twice, which is why the expected texts hold two Encoding File and
    // File Encoded pairs.
    const QString file = ExeDir() + "/note.txt";
    WriteFile(file.toStdString(), "attached text\n");
    F1->ListBox1->addItem(file);
    F1->ListBox1->addItem(file);
    Compose("bob@example.org", "Hello", "Hi Bob");
    const int before = Server->Count();

    ClickSend();

    ASSERT_EQ(Server->Count(), before + 1);
    EXPECT_EQ(Server->DecodedPart(before + 1, 2, "mime"), "attached text\n");
    const std::vector<std::string> expected{"Connecting...", "Encoding File", "File Encoded", "Encoding File",
                                            "File Encoded", "Sending Message...."};
    ASSERT_GE(Statuses.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(Statuses.begin(), Statuses.begin() + 6), expected);
    // A sent message empties the attachment list.
    EXPECT_EQ(F1->ListBox1->count(), 0);
}

TEST_F(SendTest, MissingAttachmentFailsAndKeepsTheList)
{
    StartWith(ServerHost());
    Compose("bob@example.org", "Hello", "Hi Bob");
    // The file does not exist. The send must stop before anything is delivered and keep the list
    // for another try.
    F1->ListBox1->addItem(ExeDir() + "/gone.txt");
    ModalDriver driver;
    driver.Then([](QWidget* W) {
        // Whatever the component says about the file, the box shows it and the send ends.
        ASSERT_NE(qobject_cast<QMessageBox*>(W), nullptr);
        static_cast<QDialog*>(W)->accept();
    });
    ClickSend();
    EXPECT_TRUE(driver.Done());
    // The last status names the missing file, while the box text is left unchecked.
    EXPECT_EQ(Statuses.back(), "File not found!");
    EXPECT_EQ(F1->ListBox1->count(), 1);
    EXPECT_TRUE(F1->ToolBar1->isEnabled());
    EXPECT_FALSE(F1->smtp.Connected);
    ExpectFieldsKept();
}

TEST_F(SendTest, UnreachableHostIsShownAndTheNextSendConnectsAnew)
{
    // Nothing listens on this port, so the connect fails.
    StartWith("127.0.0.1:" + std::to_string(TScriptedPeer::ClosedPort()));
    Compose("bob@example.org", "Hello", "Hi Bob");
    {
        ModalDriver driver;
        ExpectErrorBox(driver, "Connection Failed.");
        // The braces end this driver before the second send, which shows no box.
        ClickSend();
    }
    ExpectFieldsKept();
    EXPECT_TRUE(F1->ToolBar1->isEnabled());

    // The component is pointed at the working server. A send that connects anew delivers, while a
    // connection left over from the failure would not.
    F1->smtp.Host = ServerHost();
    const int before = Server->Count();
    ClickSend();
    EXPECT_EQ(Server->Count(), before + 1);
    EXPECT_EQ(Statuses.back(), "Idle  -  Message Sent!");
}

TEST_F(SendTest, RefusalAfterConnectingClosesTheConnectionFirst)
{
    TSmtpServer scripted(TSmtpScript().Reply("MAIL", "550 sender refused\r\n"));
    TScriptedPeer& peer = scripted.Peer();
    StartWith(scripted.Host());
    Compose("bob@example.org", "Hello", "Hi Bob");
    // While each box is shown, the scripted peer must already count attempt finished connections.
    // This proves the session was closed before the box appeared, and the second attempt proves a
    // fresh connect after a refusal.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ModalDriver driver;
        ExpectErrorBox(driver, "550 sender refused\r\n",
                       [&] { EXPECT_TRUE(peer.WaitForFinished(attempt, 1000)) << "closed before the box"; });
        ClickSend();
    }
    EXPECT_EQ(peer.Connections(), 2);
    EXPECT_NE(peer.Received().find("QUIT\r\n"), std::string::npos);
    ExpectFieldsKept();
}

TEST_F(SendTest, RefusedMessageShowsTheFailureStatus)
{
    // The message text is refused at the final dot, after DATA has been accepted.
    TSmtpServer scripted(TSmtpScript().Reply(".", "554 message refused\r\n"));
    TScriptedPeer& peer = scripted.Peer();
    StartWith(scripted.Host());
    Compose("bob@example.org", "Hello", "Hi Bob");
    ModalDriver driver;
    ExpectErrorBox(driver, "554 message refused\r\n",
                   [&] { EXPECT_EQ(F1->StatusBar1->currentMessage(), "SMTP Send Failure :-("); });
    ClickSend();
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(Statuses.back(), "SMTP Send Failure :-(") << "a failed send keeps its last status";
    ASSERT_TRUE(peer.WaitForFinished(1, 1000));
    // QUIT follows the refused dot at once, with nothing in between.
    EXPECT_NE(peer.Received().find(".\r\nQUIT\r\n"), std::string::npos);
    ExpectFieldsKept();
}

TEST_F(SendTest, CancelInMissingFromAddressEndsTheSend)
{
    StartWith(ServerHost(), "");
    Compose("bob@example.org", "Hello", "Hi Bob");
    ModalDriver driver;
    driver.Then([](QWidget* W) {
        auto* dialog = qobject_cast<QInputDialog*>(W);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "missing from Address");
        EXPECT_EQ(dialog->labelText(), "Enter from Address");
        EXPECT_TRUE(dialog->textValue().isEmpty());
        // Rejecting the prompt ends the send with the Incomplete Header box and no delivery.
        dialog->reject();
    });
    ExpectErrorBox(driver, "Incomplete Header.");
    const int before = Server->Count();
    ClickSend();
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(Server->Count(), before);
    ExpectFieldsKept();

    // OK with an address sends from it; the account keeps its own value.
    ModalDriver again;
    // Accepting with a typed address sends, and the typed address becomes the envelope sender.
    again.Then([](QWidget* W) {
        auto* dialog = qobject_cast<QInputDialog*>(W);
        ASSERT_NE(dialog, nullptr);
        dialog->setTextValue("typed@example.org");
        dialog->accept();
    });
    ClickSend();
    ASSERT_EQ(Server->Count(), before + 1);
    EXPECT_EQ(Server->Message(before + 1).MailFrom, "typed@example.org");
}

// A refused recipient ends the send before DATA: the box names the entry as written and
// shows the server's reply, the connection is closed first, and nothing is delivered.
TEST_F(SendTest, RejectedRecipientEndsTheSendAndTheBoxSaysWhich)
{
    const struct {
        const char* Name;
        QString To;
        const char* Refused;   // the RCPT TO line the server refuses
        std::string Box;
        std::string Sent;      // the commands from the first RCPT TO on
    } cases[] = {
        {"the only recipient", "bob@example.org", "RCPT TO:<bob@example.org>",
         "Recipient refused: bob@example.org\n550 no such user\r\n", "RCPT TO:<bob@example.org>\r\nQUIT\r\n"},
        {"the first of two, written with a name", "Bob <bob@example.org>\ncarol@example.org", "RCPT TO:<bob@example.org>",
         "Recipient refused: Bob <bob@example.org>\n550 no such user\r\n", "RCPT TO:<bob@example.org>\r\nQUIT\r\n"},
        {"the second of two", "carol@example.org\nbob@example.org", "RCPT TO:<bob@example.org>",
         "Recipient refused: bob@example.org\n550 no such user\r\n",
         "RCPT TO:<carol@example.org>\r\nRCPT TO:<bob@example.org>\r\nQUIT\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSmtpServer scripted(TSmtpScript().Reply(c.Refused, "550 no such user\r\n"));
        TScriptedPeer& peer = scripted.Peer();
        // Only the first case starts the program. Later cases reuse the running window and
        // retarget its component at their own scripted server.
        if (!F1)
            StartWith(scripted.Host());
        F1->smtp.Host = scripted.Host();
        Compose(c.To, "Hello", "Hi Bob");
        {
            ModalDriver driver;
            ExpectErrorBox(driver, c.Box,
                           [&] { EXPECT_TRUE(peer.WaitForFinished(1, 1000)) << "closed before the box"; });
            ClickSend();
            EXPECT_TRUE(driver.Done());
        }
        const std::string received = peer.Received();
        // The comparison starts at the first RCPT TO, so the greeting commands are ignored. The
        // expected texts end in QUIT right after the refused line, so no DATA was sent.
        const size_t firstRcpt = received.find("RCPT TO:");
        ASSERT_NE(firstRcpt, std::string::npos) << received;
        EXPECT_EQ(received.substr(firstRcpt), c.Sent);
        EXPECT_TRUE(F1->ToolBar1->isEnabled());
        EXPECT_EQ(F1->memo2->toPlainText(), c.To) << "the fields are kept";
    }
}

TEST_F(SendTest, RejectedHeloAsksForAnotherUserId)
{
    // Only HELO with the profile's user id is refused, so a second HELO with another id is
    // accepted.
    TSmtpServer scripted(TSmtpScript().Reply("HELO tester", "501 unknown user\r\n"));
    TScriptedPeer& peer = scripted.Peer();
    StartWith(scripted.Host());
    Compose("bob@example.org", "Hello", "Hi Bob");
    ModalDriver driver;
    driver.Then([](QWidget* W) {
        auto* dialog = qobject_cast<QInputDialog*>(W);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Authentication Failed");
        EXPECT_EQ(dialog->labelText(), "Invalid User ID. New User ID: ");
        EXPECT_EQ(dialog->textValue(), "tester");
        dialog->setTextValue("newid");
        dialog->accept();
    });
    ClickSend();
    EXPECT_TRUE(driver.Done());
    ASSERT_TRUE(peer.WaitForFinished(1, 1000));
    const std::string received = peer.Received();
    // The dialogue must begin with the refused HELO, then HELO with the typed id, then RSET.
    EXPECT_EQ(received.rfind("HELO tester\r\nHELO newid\r\nRSET\r\n", 0), 0u) << received;
    EXPECT_EQ(Statuses.back(), "Idle  -  Message Sent!");
    EXPECT_EQ(F1->smtp.UserID, "newid");
    // The typed id lives only in the component, and the profile on disk keeps the old one.
    EXPECT_NE(ReadFile(IniPath()).find("userid=tester"), std::string::npos) << "the file keeps its user id";
}

TEST_F(SendTest, MissingRecipientsAreAskedFor)
{
    StartWith(ServerHost());
    // An empty To field makes the window prompt for recipients before it sends.
    Compose("", "Hello", "Hi");
    ModalDriver driver;
    driver.Then([](QWidget* W) {
        auto* dialog = qobject_cast<QInputDialog*>(W);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Missing to Address");
        EXPECT_EQ(dialog->labelText(), "Enter To:");
        dialog->setTextValue("carl@example.org");
        dialog->accept();
    });
    const int before = Server->Count();
    ClickSend();
    ASSERT_EQ(Server->Count(), before + 1);
    EXPECT_EQ(Server->Message(before + 1).RcptTos, std::vector<std::string>{"carl@example.org"});
    EXPECT_EQ(Statuses.back(), "Idle  -  Message Sent!");
}

// One line naming several recipients: the envelope and the header name the same ones.
TEST_F(SendTest, LineWithSeveralRecipientsSendsToEach)
{
    StartWith(ServerHost());
    // The comma inside the quoted name does not split an address, and both commas and semicolons
    // separate recipients.
    Compose("bob@example.org, \"Roe, Jane\" <jane@example.org>; Ann Lee <lee@example.org>", "Hello", "Hi");
    const int before = Server->Count();

    ClickSend();

    ASSERT_EQ(Server->Count(), before + 1);
    const auto stored = Server->Message(before + 1);
    EXPECT_EQ(stored.RcptTos, (std::vector<std::string>{"bob@example.org", "jane@example.org", "lee@example.org"}));
    // The To header lists the entries joined by commas with no spaces.
    EXPECT_NE(stored.Message.find("\r\nTo: bob@example.org,\"Roe, Jane\" <jane@example.org>,Ann Lee <lee@example.org>\r\n"),
              std::string::npos)
        << stored.Message;
}

TEST_F(SendTest, CopyLinesOfTheRecipientFieldSendCopies)
{
    StartWith(ServerHost());
    // Cc and bcc lines in the recipient field, matched in either case, add copies. All four
    // addresses reach the envelope, but the expected header below has a CC line and no bcc line.
    Compose("bob@example.org\nCc: carl@example.org, cora@example.org\nbcc: dina@example.org", "Hello", "Hi");
    const int before = Server->Count();

    ClickSend();

    ASSERT_EQ(Server->Count(), before + 1);
    const auto stored = Server->Message(before + 1);
    EXPECT_EQ(stored.RcptTos, (std::vector<std::string>{"bob@example.org", "carl@example.org", "cora@example.org",
                                                         "dina@example.org"}));
    // The header is cut just after the CR LF of its last line, so the blank line and the body are
    // left out.
    const std::string header = WithoutStamp(stored.Message.substr(0, stored.Message.find("\r\n\r\n") + 2));
    EXPECT_EQ(header, "From: Ann<ann@example.org>\r\n"
                      "To: bob@example.org\r\n"
                      "CC: carl@example.org,cora@example.org\r\n"
                      "Subject: Hello\r\n"
                      "X-Mailer: Pellicork's Quillpost\r\n"
                      "Reply-To: ann@example.org\r\n"
                      "Mime-Version: 1.0\r\n"
                      "Content-Type: text/plain; charset=us-ascii\r\n");
    EXPECT_EQ(Statuses.back(), "Idle  -  Message Sent!");
}
