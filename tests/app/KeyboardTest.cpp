// The keyboard in every window: Tab reaches each control in reading order, the body keeps its
// tab character but Ctrl+Tab leaves it, Ctrl+Return sends, Ctrl+Q quits, and the tool bar's
// access keys work.
#include "AppFixture.h"
#include "ScriptedPeer.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>

namespace {

// Where the focus goes, one Tab (or Shift+Tab) after the other, starting at the first widget.
std::vector<QWidget*> FocusWalk(QWidget* First, int Steps, Qt::Key Key = Qt::Key_Tab)
{
    std::vector<QWidget*> seen;
    First->setFocus();
    for (int i = 0; i < Steps; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Key);
        seen.push_back(QApplication::focusWidget());
    }
    return seen;
}

} // namespace

// The three fields keep their order; the controls that Tab did not reach follow the body.
TEST_F(AppTest, TabReachesEveryControlOfTheComposeWindow)
{
    Start();
    ActivateMain();
    // The body is left with Ctrl+Tab, so the walk stops there and goes on from the tool bar.
    EXPECT_EQ(FocusWalk(F1->memo2, 2), (std::vector<QWidget*> {F1->Edit2, F1->Memo1}));
    const std::vector<QWidget*> rest {F1->ToolButton3, F1->ToolButton5, F1->ToolButton7, F1->ListBox1,
                                      F1->combox,      F1->Button3,     F1->memo2};
    EXPECT_EQ(FocusWalk(F1->ToolButton1, 7), rest);
    const std::vector<QWidget*> back {F1->Button3, F1->combox, F1->ListBox1};
    EXPECT_EQ(FocusWalk(F1->memo2, 3, Qt::Key_Backtab), back);
}

TEST_F(AppTest, CtrlTabLeavesTheBodyWhereTabTypesATab)
{
    Start();
    ActivateMain();
    F1->Memo1->setFocus();
    QTest::keyClick(F1->Memo1, Qt::Key_Tab);
    EXPECT_EQ(F1->Memo1->toPlainText(), "\t");
    QTest::keyClick(F1->Memo1, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), F1->ToolButton1);
    F1->Memo1->setFocus();
    QTest::keyClick(F1->Memo1, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), F1->Edit2);
    EXPECT_EQ(F1->Memo1->toPlainText(), "\t") << "no further tab typed";
}

TEST_F(AppTest, TabReachesEveryControlOfTheAddressBook)
{
    Start();
    F2->show();
    F2->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(F2.get(), 1000));
    const std::vector<QWidget*> order {F2->Edit1, F2->Button1, F2->Button2, F2->Button3, F2->TreeView1};
    EXPECT_EQ(FocusWalk(F2->TreeView1, 5), order);
}

// Ctrl+Return sends from any field, the body included; the send is the one "Send Mail" runs.
TEST_F(AppTest, CtrlReturnSends)
{
    TScriptedPeer peer;
    peer.Send("220 ready\r\n").Answer([inData = false](const std::string& Line) mutable -> std::string {
        if (inData) {
            inData = Line != ".\r\n";
            return inData ? "" : "250 stored\r\n";
        }
        if (Line.rfind("DATA", 0) == 0) {
            inData = true;
            return "354 go on\r\n";
        }
        return Line.rfind("QUIT", 0) == 0 ? "221 bye\r\n" : "250 ok\r\n";
    });
    WriteFile(IniPath(),
              "[account1]\r\nmailserver=127.0.0.1:" + std::to_string(peer.Port()) + "\r\nreplyto=ann@example.org\r\n");
    Start();
    ActivateMain();
    F1->memo2->setPlainText("bob@example.org");
    F1->Memo1->setFocus();
    QTest::keyClick(F1->Memo1, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(F1->StatusBar1->currentMessage(), "Idle  -  Message Sent!");
    EXPECT_NE(peer.Received().find("RCPT TO:<bob@example.org>\r\nDATA\r\n"), std::string::npos) << peer.Received();
    EXPECT_TRUE(F1->Memo1->toPlainText().isEmpty()) << "no line break typed into the body";
}

// Alt and the underlined letter press a tool button, as a click would (the button shows
// itself pressed for a moment first).
TEST_F(AppTest, ToolBarAccessKeys)
{
    Start("mailto:ann?subject=Hi");
    ActivateMain();
    EXPECT_EQ(F1->ToolButton3->text().remove('&'), "Clear all");
    F1->StatusBar1->showMessage("File Encoded");
    QTest::keyClick(F1->Edit2, Qt::Key_C, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([this] { return F1->StatusBar1->currentMessage() == "Idle"; }, 2000));
    EXPECT_TRUE(F1->memo2->toPlainText().isEmpty());
    EXPECT_TRUE(F1->Edit2->text().isEmpty());
    QTest::keyClick(F1->Edit2, Qt::Key_E, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([this] { return F3->isVisible(); }, 2000));
}

// Ctrl+Q closes the compose window, and so ends the program, from any of its windows.
TEST_F(AppTest, CtrlQQuitsFromEveryWindow)
{
    for (const bool fromBook : {false, true}) {
        SCOPED_TRACE(fromBook ? "from the address book" : "from the compose window");
        Start();
        ActivateMain();
        QWidget* window = F1.get();
        if (fromBook) {
            F2->show();
            F2->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(F2.get(), 1000));
            window = F2->Edit1;
        }
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_FALSE(F1->isVisible());
        TearDown();
    }
}
