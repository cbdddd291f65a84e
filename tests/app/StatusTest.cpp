// The status line at each step of a send from the window, and stopping a send: Escape ends it
// with "Canceled", closing the window ends it at once. Against the scripted peer.
#include "AppFixture.h"
#include "ScriptedPeer.h"

#include <QElapsedTimer>
#include <QInputDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

// A whole dialogue: "250" to every command, "354" to DATA, EndOfData to the end of the data,
// except the commands whose beginning is listed with their own reply.
std::function<std::string(const std::string&)> Server(std::vector<std::pair<std::string, std::string>> Replies,
                                                      std::string EndOfData = "250 stored\r\n")
{
    return [=, inData = false](const std::string& Line) mutable -> std::string {
        if (inData) {
            inData = Line != ".\r\n";
            return inData ? "" : EndOfData;
        }
        for (const auto& [Prefix, Reply] : Replies)
            if (Line.rfind(Prefix, 0) == 0)
                return Reply;
        if (Line.rfind("DATA", 0) == 0) {
            inData = true;
            return "354 go on\r\n";
        }
        return Line.rfind("QUIT", 0) == 0 ? "221 bye\r\n" : "250 ok\r\n";
    };
}

} // namespace

class StatusTest : public AppTest {
protected:
    void StartWith(const TScriptedPeer& Peer, const std::string& Email = "ann@example.org")
    {
        WriteFile(IniPath(),
                  "[account1]\r\nmailserver=127.0.0.1:" + std::to_string(Peer.Port()) +
                      "\r\nuserid=tester\r\nreplyto=" + Email + "\r\n");
        Start();
        F1->memo2->setPlainText("bob@example.org");
        F1->Memo1->setPlainText("Hi Bob");
        QObject::connect(F1->StatusBar1, &QStatusBar::messageChanged,
                         [this](const QString& Text) { Statuses.push_back(Text.toStdString()); });
    }
    void ClickSend() { QTest::mouseClick(F1->ToolButton1, Qt::LeftButton); }
    std::string Status() const { return F1->StatusBar1->currentMessage().toStdString(); }
    // Answers the error box, checking its text starts with Text.
    static ModalDriver::Action ErrorBox(std::string Text)
    {
        return [Text](QWidget* W) {
            auto* box = qobject_cast<QMessageBox*>(W);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text().toStdString().substr(0, Text.size()), Text);
            box->accept();
        };
    }

    std::vector<std::string> Statuses;
};

TEST_F(StatusTest, AWholeSendShowsEachStep)
{
    TScriptedPeer peer;
    peer.Send("220 ready\r\n").Answer(Server({}));
    StartWith(peer);
    ClickSend();
    const std::vector<std::string> expected {"Connecting...", "Sending Message....", "Sending Message....0kb of 0kb",
                                             "Idle  -  Message Sent!"};
    EXPECT_EQ(Statuses, expected);
}

// A server that accepts the connection and then says nothing: while the send waits, the line
// says it is connecting, not what the failed send before it left there.
TEST_F(StatusTest, ASilentServerIsWaitedForVisibly)
{
    TScriptedPeer refusing;
    refusing.Send("220 ready\r\n").Answer(Server({}, "554 no\r\n"));
    StartWith(refusing);
    {
        ModalDriver driver;
        driver.Then(ErrorBox("554 no"));
        ClickSend();
    }
    EXPECT_EQ(Status(), "SMTP Send Failure :-(");

    TScriptedPeer silent;
    F1->smtp.Host = "127.0.0.1:" + std::to_string(silent.Port());
    F1->smtp.TimeOut = 300;
    std::string whileWaiting;
    QTimer::singleShot(150, [&] { whileWaiting = Status(); });
    Statuses.clear();
    ModalDriver driver;
    driver.Then([](QWidget* W) { static_cast<QDialog*>(W)->accept(); });
    ClickSend();
    EXPECT_EQ(whileWaiting, "Connecting...");
    EXPECT_EQ(Status(), "SMTP Send Failure :-(") << "a failure says so, whatever step it ended";
}

// While a prompt is open the line names it; declining it ends the send (with its box, as
// before) and the line goes back to idle.
TEST_F(StatusTest, PromptsAreNamedAndDecliningOneGoesBackToIdle)
{
    const struct {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Replies;
        std::string Email;
        const char* WhilePrompting;
        const char* Box;
    } cases[] = {
        {"refused user id",
         {{"HELO", "501 who\r\n"}},
         "ann@example.org",
         "The server refused the User ID: waiting for another",
         "Authentication failed"},
        {"no sender", {}, "", "No from Address: waiting for one", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer;
        peer.Send("220 ready\r\n").Answer(Server(c.Replies));
        StartWith(peer, c.Email);
        std::string shown;
        {
            ModalDriver driver;
            driver.Then([&](QWidget* W) {
                ASSERT_NE(qobject_cast<QInputDialog*>(W), nullptr);
                shown = Status();
                static_cast<QDialog*>(W)->reject();
            });
            driver.Then(ErrorBox(c.Box));
            ClickSend();
        }
        EXPECT_EQ(shown, c.WhilePrompting);
        EXPECT_EQ(Status(), "Idle");
        EXPECT_TRUE(F1->ToolBar1->isEnabled());
        AppTest::TearDown();
        Statuses.clear();
    }
}

// Escape stops a send that waits on a silent server: no box, "Canceled", the connection closed
// without a QUIT that would wait again; the next send starts afresh.
TEST_F(StatusTest, EscapeCancelsARunningSend)
{
    TScriptedPeer silent;
    StartWith(silent);
    ActivateMain();
    QTimer::singleShot(100, [this] { QTest::keyClick(F1.get(), Qt::Key_Escape); });
    ClickSend();
    EXPECT_EQ(Status(), "Canceled");
    EXPECT_TRUE(F1->ToolBar1->isEnabled());
    EXPECT_FALSE(F1->smtp.Connected);
    EXPECT_TRUE(silent.WaitForFinished(1, 1000));
    EXPECT_EQ(silent.Received(), "");
    EXPECT_EQ(F1->memo2->toPlainText(), "bob@example.org") << "the fields are kept";
    QTest::keyClick(F1.get(), Qt::Key_Escape);
    EXPECT_EQ(Status(), "Canceled") << "Escape without a send changes nothing";
}

// Closing the window during a send (20 s time limit, silent server) stops it at once.
TEST_F(StatusTest, ClosingTheWindowEndsARunningSendAtOnce)
{
    TScriptedPeer silent;
    StartWith(silent);
    QElapsedTimer sinceClose;
    QTimer::singleShot(100, [&] {
        sinceClose.start();
        F1->close();
    });
    ClickSend();
    EXPECT_LT(sinceClose.elapsed(), 1000) << "the time limit is " << F1->smtp.TimeOut << " ms";
    EXPECT_FALSE(F1->isVisible());
    EXPECT_EQ(Status(), "Canceled");
    EXPECT_TRUE(silent.WaitForFinished(1, 1000));
}
