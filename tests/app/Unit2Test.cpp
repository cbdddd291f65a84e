/*
 * Drives the address book window through its tree view, its buttons and its edit line, and through
 * how it works with the compose window. The tree is read from and written to files in the current
 * directory. Each test writes the file first, activates the window so it loads, then acts and
 * compares what is shown and the file with expected text. The fixture starts the program and runs
 * a 1 ms timer that records and closes every message box, answering a question with Yes or No as
 * answerYes says. This lets a click that opens a box return, and lets the test read the boxes
 * afterwards. Shown() turns the tree into a string, and the helpers At, Click and DoubleClick find
 * an item by its text and click it in the view.
 */
#include "support/TempDir.h"
#include "AppFixture.h"
#include "app/Quillpost.h"
#include "app/Unit2.h"

#include <QApplication>
#include <QDrag>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// One node per line ending in CRLF, with one leading tab for each level below the roots.
const std::string SampleFile = "Add/delete nodes!\r\n\tDbl click an address\r\n\tHave fun\r\n"
                               "Node\r\n\tsomeone@example.com\r\n\tRename these!\r\n\tThis is a Sub\r\n";

// The three windows as the program creates them; the address book's files are in the
// current directory, which start-up makes the executable's.
class AddressBookWindow : public AppTest {
protected:
    // The base is set up first and the program is started here, so every test begins with its
    // windows created.
    void SetUp() override
    {
        AppTest::SetUp();
        Start();
        // Every message box is read and closed as soon as it shows; a question is answered.
        QObject::connect(&boxCloser, &QTimer::timeout, [this] {
            // Only message boxes are handled; any other modal widget is left for the test to
            // answer. Each box is recorded as "title: text", which is the form the expected
            // strings use.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxes << box->windowTitle() + ": " + box->text();
                // button() gives null when the box has no such button, as a plain notice has only
                // OK, and accept() closes it instead.
                if (QAbstractButton* answer = box->button(answerYes ? QMessageBox::Yes : QMessageBox::No))
                    answer->click();
                else
                    box->accept();
            }
        });
        // A box opened inside a click runs its own event loop, and the timer fires within it, so
        // the click can return.
        boxCloser.start(1);
    }

    void TearDown() override
    {
        // Stopped first, so that no tick runs while the base tears the windows down.
        boxCloser.stop();
        AppTest::TearDown();
    }

    static bool Activate(QWidget* Window)
    {
        Window->show();
        Window->activateWindow();
        // Waits at most 500 ms and returns false if the window never becomes active.
        return QTest::qWaitForWindowActive(Window, 500);
    }

    // Opened by the compose window's "?" button. The box shown takes the activation with it
    // on the offscreen platform.
    bool ActivateShowingABox()
    {
        QTest::mouseClick(Form1->Button3, Qt::LeftButton);
        Form2->activateWindow();
        // True only once a box has been recorded, which is what a failed load shows on activation.
        return QTest::qWaitFor([this] { return !boxes.isEmpty(); }, 500);
    }

    // The view as "level:text" per item in pre-order, "+" after an expanded item, "*" after the selected one.
    static std::string Shown()
    {
        std::string out;
        // The iterator visits children of collapsed items too, so a collapsed group still lists
        // its entries, as in "0:A|1:a1".
        for (QTreeWidgetItemIterator it(Form2->TreeView1); *it; ++it) {
            int level = 0;
            // The number of parents gives the level, so roots are level 0.
            for (QTreeWidgetItem* p = (*it)->parent(); p; p = p->parent())
                ++level;
            if (!out.empty())
                out += "|";
            out += std::to_string(level);
            out += ":";
            out += (*it)->text(0).toStdString();
            if ((*it)->isExpanded())
                out += "+";
            if ((*it)->isSelected())
                out += "*";
        }
        return out;
    }

    static QPoint At(const std::string& Text)
    {
        auto found = Form2->TreeView1->findItems(QString::fromStdString(Text), Qt::MatchExactly | Qt::MatchRecursive);
        // A missing or repeated text is reported, but the test goes on; a missing item gives a
        // null point, which aims at the viewport's corner.
        EXPECT_EQ(found.size(), 1) << Text;
        // A child of a collapsed item has an empty rectangle, which is why tests expand a parent
        // before aiming at its children.
        return found.isEmpty() ? QPoint() : Form2->TreeView1->visualItemRect(found.first()).center();
    }

    // As a real double click arrives: press, release, press, double click, release.
    static void DoubleClick(const std::string& Text)
    {
        // Item views take mouse input on their viewport, not on the tree widget itself.
        QWidget* viewport = Form2->TreeView1->viewport();
        const QPoint at = At(Text);
        QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
        QTest::mousePress(viewport, Qt::LeftButton, {}, at);
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
    }

    static void Click(const std::string& Text, Qt::MouseButton Button = Qt::LeftButton)
    {
        // The button is a parameter because a right click also selects, as the add test uses.
        QTest::mouseClick(Form2->TreeView1->viewport(), Button, {}, At(Text));
    }

    QTimer boxCloser;
    // Each box in the order it showed. Tests clear it to look at one step alone.
    QStringList boxes;
    // The answer given to a question box. A test that sets it to false must set it back before it
    // expects the delete to go ahead.
    bool answerYes = true;
};

} // namespace

TEST_F(AddressBookWindow, ControlsSitWhereTheWindowPlacesThemWithTheirCaptions)
{
    // The window's size is fixed, and the control rectangles below are relative to it.
    EXPECT_EQ(Form2->size(), QSize(240, 253));
    struct Case { QWidget* control; QRect geometry; QString caption; };
    const Case cases[] = {
        {Form2->TreeView1, {4, 4, 229, 201}, {}},
        {Form2->Button1, {4, 212, 65, 17}, "Add Node"},
        {Form2->Button2, {84, 212, 69, 17}, "Add Sub"},
        {Form2->Button3, {168, 212, 65, 17}, "Delete"},
        {Form2->Edit1, {4, 232, 229, 21}, {}},
    };
    for (const auto& c : cases) {
        // The class name in the message tells which control's place is wrong.
        EXPECT_EQ(c.control->geometry(), c.geometry) << c.control->metaObject()->className();
        if (auto* button = qobject_cast<QPushButton*>(c.control)) {
            EXPECT_EQ(button->text(), c.caption);
            EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
            const QFontMetrics metrics(button->font());
            // The caption plus a 4 pixel margin must fit the button, so a larger font that clips a
            // caption fails here.
            EXPECT_LE(metrics.horizontalAdvance(button->text()) + 4, button->width()) << c.caption.toStdString();
            EXPECT_LE(metrics.height(), button->height()) << c.caption.toStdString();
        }
    }
    EXPECT_EQ(Form2->TreeView1->indentation(), 19);
    EXPECT_EQ(Form2->TreeView1->viewport()->cursor().shape(), Qt::PointingHandCursor);
}

// There is simply no address book yet: nothing to tell the user.
TEST_F(AddressBookWindow, FirstActivationWithoutAFileKeepsTheSampleTreeSilentlyAndClosingWritesIt)
{
    EXPECT_EQ(Form2->windowTitle(), "Address Book");
    // A tool window that stays on top, so it remains visible over the compose window.
    EXPECT_TRUE(Form2->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(Form2->windowType(), Qt::Tool);
    EXPECT_EQ(Form2->Edit1->toolTip(), "Paste/type address here");

    QTest::mouseClick(Form1->Button3, Qt::LeftButton);
    ASSERT_TRUE(Activate(Form2));
    // Boxes are recorded only on a timer tick, so the test waits a little before it concludes that
    // none showed.
    QTest::qWait(50); // time for a box, were one shown
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("; ").toStdString();
    EXPECT_EQ(Shown(), "0:Add/delete nodes!|1:Dbl click an address|1:Have fun|"
                       "0:Node|1:someone@example.com|1:Rename these!|1:This is a Sub");

    Form2->close();
    EXPECT_FALSE(Form2->isVisible());
    // Closing wrote the sample tree, even though the user changed nothing.
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), SampleFile);
}

TEST_F(AddressBookWindow, AFailedSaveOnCloseKeepsTheWindowOpen)
{
    // A directory with the file's name makes creating the file fail. Activation shows a box for it
    // too, which is why the box-waiting helper is used and the list is cleared before the close.
    fs::create_directory("mailtos.qpf");
    ASSERT_TRUE(ActivateShowingABox());
    boxes.clear();
    Form2->close();
    EXPECT_EQ(boxes, QStringList{"Quillpost: Cannot create file mailtos.qpf."});
    // The close is refused, so nothing the user entered is lost.
    EXPECT_TRUE(Form2->isVisible());
}

TEST_F(AddressBookWindow, ActivationFromAnotherOfTheProgramsWindowsLoadsAndSorts)
{
    TempDir::Write("mailtos.qpf", "b\r\nA\r\n\tz\r\n\ta\r\n");
    ASSERT_TRUE(Activate(Form2));
    EXPECT_TRUE(boxes.isEmpty());
    // Nodes are sorted within each level: A's children come back as a, z although the file has z,
    // a.
    EXPECT_EQ(Shown(), "0:A|1:a|1:z|0:b");

    // Leaving for another program and coming back does not reload.
    TempDir::Write("mailtos.qpf", "C\r\n");
    // Clearing the active window and setting it back stands in for a visit to another program.
    QApplication::setActiveWindow(nullptr);
    QApplication::setActiveWindow(Form2);
    ASSERT_TRUE(Form2->isActiveWindow());
    EXPECT_EQ(Shown(), "0:A|1:a|1:z|0:b");

    // Passing through the compose window counts as coming from another of the program's windows,
    // so the file is read again.
    ASSERT_TRUE(Activate(Form1));
    ASSERT_TRUE(Activate(Form2));
    EXPECT_EQ(Shown(), "0:C");

    // Hidden, another program active, shown again: activated anew.
    TempDir::Write("mailtos.qpf", "D\r\n");
    // Hidden and shown again counts as a fresh activation even without the compose window in
    // between, so "D" loads.
    Form2->hide();
    QApplication::setActiveWindow(nullptr);
    Form2->show();
    QApplication::setActiveWindow(Form2);
    EXPECT_EQ(Shown(), "0:D");
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(AddressBookWindow, AddNodeAndAddSubPlaceLastAndSave)
{
    TempDir::Write("mailtos.qpf", "A\r\n\ta1\r\nB\r\n");
    ASSERT_TRUE(Activate(Form2));

    QTest::keyClicks(Form2->Edit1, "new");
    // Nothing is selected, so Add Node appends a root at the end. It saves at once and empties the
    // edit line.
    QTest::mouseClick(Form2->Button1, Qt::LeftButton);
    EXPECT_EQ(Form2->Edit1->text(), "");
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\n\ta1\r\nB\r\nnew\r\n");

    QTest::keyClicks(Form2->Edit1, "root");
    QTest::mouseClick(Form2->Button2, Qt::LeftButton); // nothing selected: a root
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\n\ta1\r\nB\r\nnew\r\nroot\r\n");

    Click("B", Qt::RightButton); // a right click selects
    QTest::keyClicks(Form2->Edit1, "b1");
    QTest::mouseClick(Form2->Button2, Qt::LeftButton);
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\n\ta1\r\nB\r\n\tb1\r\nnew\r\nroot\r\n");

    Form2->Edit1->insert("pasted\r\nlines"); // line breaks would split the node in the file
    QTest::mouseClick(Form2->Button1, Qt::LeftButton);
    // Each CR and LF becomes a space, so "\r\n" leaves two spaces between the words.
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\n\ta1\r\nB\r\n\tb1\r\nnew\r\nroot\r\npasted  lines\r\n");

    // ItemOf maps a node of the tree to its item in the view; here the first root is A, which is
    // expanded so its new child is listed visibly.
    Form2->ItemOf(Form2->Tree().Roots()[0].get())->setExpanded(true);
    Click("A");
    QTest::keyClicks(Form2->Edit1, "0 first by name, added last");
    QTest::mouseClick(Form2->Button2, Qt::LeftButton);
    // The new child is placed last although its name would sort before a1, and A stays selected.
    EXPECT_EQ(Shown(), "0:A+*|1:a1|1:0 first by name, added last|0:B|1:b1|0:new|0:root|0:pasted  lines");
}

// Saved as they were typed, leading blanks would come back as indentation: here a level
// jump that stops the next load.
TEST_F(AddressBookWindow, LeadingBlanksOfANewTextAreNotSaved)
{
    TempDir::Write("mailtos.qpf", "B\r\n");
    ASSERT_TRUE(Activate(Form2));
    Form2->Edit1->insert(" \t ann@example.com");
    QTest::mouseClick(Form2->Button1, Qt::LeftButton);
    // The spaces and the tab are stripped, so the line starts in column one and loads as a root.
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "B\r\nann@example.com\r\n");

    ASSERT_TRUE(Activate(Form1));
    ASSERT_TRUE(Activate(Form2));
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("; ").toStdString();
    EXPECT_EQ(Shown(), "0:ann@example.com|0:B");
}

TEST_F(AddressBookWindow, TypingInEdit1StopsAtEightyCharacters)
{
    QLineEdit* edit = Form2->Edit1;
    QTest::keyClicks(edit, QString(85, 'x'));
    // Typing stops at 80; the last five x are refused.
    EXPECT_EQ(edit->text(), QString(80, 'x'));

    edit->setText("abc");
    edit->setCursorPosition(1);
    edit->insert(QString(100, 'p')); // a paste: cut to what fits
    // The paste is cut to 77 characters, so 1 + 77 + 2 = 80 in all.
    EXPECT_EQ(edit->text(), "a" + QString(77, 'p') + "bc");

    edit->setText(QString(100, 'y')); // the program's own text is not cut
    EXPECT_EQ(edit->text().size(), 100);
    edit->setCursorPosition(100);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, "z");
    // After the backspace the text is 99 characters, still over 80, so the typed z is refused.
    EXPECT_EQ(edit->text(), QString(99, 'y'));
}

TEST_F(AddressBookWindow, DeleteBacksUpTheTreeThenRemovesTheGroup)
{
    // G has two entries under it, g1 and its child g2, which is where the question's count of 2
    // comes from.
    const std::string before = "A\r\nG\r\n\tg1\r\n\t\tg2\r\nZ\r\n";
    TempDir::Write("mailtos.qpf", before);
    ASSERT_TRUE(Activate(Form2));

    QTest::mouseClick(Form2->Button3, Qt::LeftButton); // nothing selected: nothing happens
    EXPECT_FALSE(fs::exists("bkup.qpf"));
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), before);

    // A group is deleted only when the user says yes.
    Click("G");
    // Answering No must leave the file, the view and the selection as they were, with no backup
    // written.
    answerYes = false;
    QTest::mouseClick(Form2->Button3, Qt::LeftButton);
    EXPECT_EQ(boxes, QStringList{"Quillpost: Delete \"G\" and the 2 entries under it?"});
    EXPECT_FALSE(fs::exists("bkup.qpf"));
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), before);
    EXPECT_EQ(Shown(), "0:A|0:G*|1:g1|2:g2|0:Z");

    answerYes = true;
    QTest::mouseClick(Form2->Button3, Qt::LeftButton);
    // The backup holds the file as it was before the delete.
    EXPECT_EQ(TempDir::Read("bkup.qpf"), before);
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\nZ\r\n");
    EXPECT_EQ(Shown(), "0:A|0:Z");

    // A single address goes without a question.
    boxes.clear();
    Click("Z");
    // A leaf is deleted without a question, and the file is saved at once.
    QTest::mouseClick(Form2->Button3, Qt::LeftButton);
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\n");
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("; ").toStdString();
}

TEST_F(AddressBookWindow, ABackupThatCannotBeWrittenStopsTheDelete)
{
    const std::string before = "A\r\nG\r\n\tg1\r\n";
    TempDir::Write("mailtos.qpf", before);
    // A directory named bkup.qpf makes the backup fail.
    fs::create_directory("bkup.qpf");
    ASSERT_TRUE(Activate(Form2));
    Click("G");
    QTest::mouseClick(Form2->Button3, Qt::LeftButton);
    // The failure box follows the question box, so the test waits until the list has it.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !boxes.isEmpty(); }, 500));
    // With one entry the question says "the entry", not "1 entries".
    EXPECT_EQ(boxes, (QStringList{"Quillpost: Delete \"G\" and the entry under it?",
                                  "Quillpost: Cannot create file bkup.qpf."}));
    EXPECT_EQ(Shown(), "0:A|0:G*|1:g1");
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), before);
}

TEST_F(AddressBookWindow, DoubleClickPicksALeafOnly)
{
    TempDir::Write("mailtos.qpf", "Group\r\n\tann@example.com\r\n");
    Form1->show();
    Form1->memo2->setPlainText("bob@example.com");
    ASSERT_TRUE(Activate(Form2));

    // A double click on a group only expands it and selects it; the recipients and the window are
    // untouched.
    DoubleClick("Group");
    EXPECT_EQ(Form1->memo2->toPlainText(), "bob@example.com");
    EXPECT_TRUE(Form2->isVisible());
    EXPECT_EQ(Shown(), "0:Group+*|1:ann@example.com");

    DoubleClick("ann@example.com");
    // The address is added as a new recipient line, the address book hides, and focus moves to the
    // subject field.
    EXPECT_EQ(Form1->memo2->toPlainText(), "bob@example.com\nann@example.com");
    EXPECT_FALSE(Form2->isVisible());
    // Focus moves after the hide, so the test waits for it.
    EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() == Form1->Edit2; }, 500));
    EXPECT_FALSE(fs::exists("bkup.qpf"));
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "Group\r\n\tann@example.com\r\n"); // hiding saves nothing
}

// The picked address becomes the last recipient line, with no empty entry before it.
TEST_F(AddressBookWindow, APickFillsAnEmptyLastRecipientLine)
{
    TempDir::Write("mailtos.qpf", "ann@example.com\r\n");
    Form1->show();
    struct Case { QString before, after; };
    // A single trailing newline is filled rather than followed by a new line, but a second empty
    // line is kept.
    const Case cases[] = {
        {"", "ann@example.com"},
        {"bob@example.com\n", "bob@example.com\nann@example.com"},
        {"bob@example.com\n\n", "bob@example.com\n\nann@example.com"}, // the user's own empty line stays
    };
    for (const auto& c : cases) {
        Form1->memo2->setPlainText(c.before);
        ASSERT_TRUE(Activate(Form2));
        DoubleClick("ann@example.com");
        EXPECT_EQ(Form1->memo2->toPlainText(), c.after) << c.before.toStdString();
        EXPECT_FALSE(Form2->isVisible());
    }
}

TEST_F(AddressBookWindow, EditingALabelSortsItAmongItsSiblings)
{
    TempDir::Write("mailtos.qpf", "A\r\nM\r\nZ\r\n");
    ASSERT_TRUE(Activate(Form2));
    Click("Z");
    // F2 starts editing the label; the editor takes the focus, which is how it is found.
    QTest::keyClick(Form2->TreeView1, Qt::Key_F2);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "B");
    QTest::keyClick(editor, Qt::Key_Return);
    // The resort follows the commit of the edit, so the test waits for it; the renamed node stays
    // selected.
    EXPECT_TRUE(QTest::qWaitFor([] { return Shown() == "0:A|0:B*|0:M"; }, 500)) << Shown();
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\nB\r\nM\r\n");

    // The compose window clicked before any other change: the next activation keeps the name.
    ASSERT_TRUE(Activate(Form1));
    ASSERT_TRUE(Activate(Form2));
    // The reload builds new items, so the selection is gone, but the new name was saved and so
    // survives.
    EXPECT_EQ(Shown(), "0:A|0:B|0:M");
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("; ").toStdString();
}

// A real drag needs a platform that runs one: the offscreen platform ends every drag at
// once, so this test runs under Xvfb (a CTest entry of its own) and is skipped elsewhere.
TEST_F(AddressBookWindow, DragAndDropMakesTheNodeTheTargetsLastChild)
{
    if (QGuiApplication::platformName() == "offscreen")
        GTEST_SKIP() << "no drag on the offscreen platform";
    TempDir::Write("mailtos.qpf", "A\r\n\ta1\r\nB\r\n\tb1\r\n");
    ASSERT_TRUE(Activate(Form2));
    // B is expanded so that b1 has a rectangle to aim at.
    Form2->ItemOf(Form2->Tree().Roots()[1].get())->setExpanded(true);
    QWidget* viewport = Form2->TreeView1->viewport();
    const QPoint from = At("A"), to = At("b1");

    // Pressed on A and moved: the drag starts; moved over b1 and released while it runs.
    QTimer::singleShot(0, [viewport, to] {
        QTest::mouseMove(viewport, to);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
    });
    QTest::mousePress(viewport, Qt::LeftButton, {}, from);
    // Moves further than the start distance from the press, which starts the drag.
    QTest::mouseMove(viewport, from + QPoint(0, 2 * QApplication::startDragDistance()));
    QTest::mouseMove(viewport, from + QPoint(0, 4 * QApplication::startDragDistance()));

    // A becomes the last child of the leaf b1, b1 is expanded, and A keeps its subtree and the
    // selection.
    EXPECT_EQ(Shown(), "0:B+|1:b1+|2:A*|3:a1");
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "B\r\n\tb1\r\n\t\tA\r\n\t\t\ta1\r\n");
}

TEST_F(AddressBookWindow, ADropMovesTheNodeUnderTheLastMouseDown)
{
    TempDir::Write("mailtos.qpf", "A\r\n\ta1\r\nB\r\n\tb1\r\n");
    ASSERT_TRUE(Activate(Form2));
    Form2->ItemOf(Form2->Tree().Roots()[1].get())->setExpanded(true);
    Click("A");
    // Calls the drop handler directly. The node moved is the one under the last press, which
    // Click("A") set.
    Form2->TreeView1DragDrop(Form2->TreeView1, At("b1"));
    EXPECT_EQ(Shown(), "0:B+|1:b1+|2:A*|3:a1");
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "B\r\n\tb1\r\n\t\tA\r\n\t\t\ta1\r\n");
}

TEST_F(AddressBookWindow, ADropOnTheDraggedNodesOwnSubtreeMovesNothingButSaves)
{
    TempDir::Write("mailtos.qpf", "A\r\n\ta1\r\nB\r\n");
    ASSERT_TRUE(Activate(Form2));
    Form2->ItemOf(Form2->Tree().Roots()[0].get())->setExpanded(true);

    Click("A");
    // A stale file shows that the drop saved even though nothing moved.
    TempDir::Write("mailtos.qpf", "stale");
    Form2->TreeView1DragDrop(Form2->TreeView1, At("a1"));
    EXPECT_EQ(Shown(), "0:A+*|1:a1|0:B");
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\n\ta1\r\nB\r\n");

    // Dropping where no node lies, or from something that is not a tree view, does nothing.
    TempDir::Write("mailtos.qpf", "stale");
    // This point lies below the last item, where no node is.
    Form2->TreeView1DragDrop(Form2->TreeView1, QPoint(100, 190));
    Form2->TreeView1DragDrop(Form2->Edit1, At("B"));
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "stale");
    // A drag is accepted only when it comes from the tree view.
    EXPECT_FALSE(Form2->TreeView1DragOver(Form2->Edit1));
    EXPECT_TRUE(Form2->TreeView1DragOver(Form2->TreeView1));

    // On a leaf: it becomes the leaf's last child and the leaf is expanded.
    Form2->TreeView1DragDrop(Form2->TreeView1, At("B"));
    // A moves under the leaf B with its child, and B is expanded.
    EXPECT_EQ(Shown(), "0:B+|1:A+*|2:a1");
}

// The node pressed last may be gone by the drop: deleted, or replaced by a reload.
TEST_F(AddressBookWindow, ADropAfterTheDraggedNodeIsGoneMovesNothing)
{
    TempDir::Write("mailtos.qpf", "A\r\nB\r\nC\r\n");
    ASSERT_TRUE(Activate(Form2));
    Click("A");
    // A is a leaf, so it is deleted without a question, and the drop below finds its pressed node
    // gone.
    QTest::mouseClick(Form2->Button3, Qt::LeftButton);
    Form2->TreeView1DragDrop(Form2->TreeView1, At("B"));
    EXPECT_EQ(Shown(), "0:B|0:C");
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "B\r\nC\r\n");

    Click("B");
    ASSERT_TRUE(Activate(Form1));
    ASSERT_TRUE(Activate(Form2)); // a reload: new nodes
    Form2->TreeView1DragDrop(Form2->TreeView1, At("C"));
    EXPECT_EQ(Shown(), "0:B|0:C");
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "B\r\nC\r\n");
}

TEST_F(AddressBookWindow, AFileThatFailsPartWayStaysRecoverableAndTheUserIsToldWhere)
{
    // a1 is at level 1, so "bad" at level 3 skips a level and stops the load there.
    const std::string original = "A\r\n\ta1\r\n\t\t\tbad\r\nB\r\n\tb1\r\n";
    TempDir::Write("mailtos.qpf", original);
    ASSERT_TRUE(ActivateShowingABox());
    EXPECT_EQ(boxes, QStringList{"Quillpost: Invalid level (3) for item \"bad\"\n\nOnly the lines before this item "
                                 "were loaded. The whole file is kept as \"mailtos.qpf.bad\"."});
    EXPECT_EQ(Shown(), "0:A|1:a1");

    QTest::keyClicks(Form2->Edit1, "new");
    QTest::mouseClick(Form2->Button1, Qt::LeftButton);
    // The next save writes only what was loaded plus the new node, while the .bad copy keeps the
    // whole original file.
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\n\ta1\r\nnew\r\n");
    EXPECT_EQ(TempDir::Read("mailtos.qpf.bad"), original);
}

TEST_F(AddressBookWindow, TextAfterAByteZeroIsKeptAndTheUserIsTold)
{
    // The length is given because the text holds a zero byte, where a C string would end: 3 + 3 +
    // 1 + 5 + 2 = 14.
    TempDir::Write("mailtos.qpf", std::string("b\r\na\r\n\0lost?\r\n", 14));
    ASSERT_TRUE(ActivateShowingABox());
    EXPECT_EQ(boxes, QStringList{"Quillpost: Only the lines before a byte 00 in mailtos.qpf were loaded. "
                                 "The whole file is kept as \"mailtos.qpf.bad\"."});
    EXPECT_EQ(Shown(), "0:a|0:b"); // loaded and sorted
    EXPECT_EQ(TempDir::Read("mailtos.qpf.bad"), std::string("b\r\na\r\n\0lost?\r\n", 14));
}

TEST_F(AddressBookWindow, EmptyTextsAddNoNode)
{
    TempDir::Write("mailtos.qpf", "A\r\n");
    ASSERT_TRUE(Activate(Form2));
    Click("A");
    TempDir::Write("mailtos.qpf", "untouched");
    // A null text and one of blanks alone are both tried on each button, with A selected so that
    // Add Sub would have a parent.
    for (const QString& text : {QString(), QString("  \t ")}) {
        for (QPushButton* add : {Form2->Button1, Form2->Button2}) {
            Form2->Edit1->setText(text);
            QTest::mouseClick(add, Qt::LeftButton);
            EXPECT_EQ(Shown(), "0:A*") << add->text().toStdString();
        }
    }
    // The file was never written, so an empty text also saves nothing.
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "untouched");
}

// Return or Space does what a double click does; Delete deletes. Keys typed into a label
// being edited stay the editor's.
TEST_F(AddressBookWindow, KeysPickExpandAndDelete)
{
    TempDir::Write("mailtos.qpf", "Group\r\n\tann@example.com\r\n\tbob@example.com\r\nZed\r\n");
    // The recipients start empty, so after the pick they hold exactly the picked address.
    Form1->memo2->clear();
    ASSERT_TRUE(Activate(Form2));
    QTreeWidget* tree = Form2->TreeView1;
    // Keys go to the widget with focus, so the tree must have it.
    tree->setFocus();

    Click("Group");
    // Space, Return and the keypad's Enter each toggle the group's expansion, one after another.
    QTest::keyClick(tree, Qt::Key_Space);
    EXPECT_EQ(Shown(), "0:Group+*|1:ann@example.com|1:bob@example.com|0:Zed");
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_EQ(Shown(), "0:Group*|1:ann@example.com|1:bob@example.com|0:Zed");
    QTest::keyClick(tree, Qt::Key_Enter);
    EXPECT_EQ(Shown(), "0:Group+*|1:ann@example.com|1:bob@example.com|0:Zed");
    EXPECT_TRUE(Form2->isVisible());
    EXPECT_EQ(Form1->memo2->toPlainText(), "");

    // Down moves the selection to the first child, which is then picked with Return.
    QTest::keyClick(tree, Qt::Key_Down);
    EXPECT_EQ(Shown(), "0:Group+|1:ann@example.com*|1:bob@example.com|0:Zed");
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_EQ(Form1->memo2->toPlainText(), "ann@example.com");
    EXPECT_FALSE(Form2->isVisible());

    ASSERT_TRUE(Activate(Form2));
    Click("Zed");
    // Delete on a leaf removes it without a question and saves.
    QTest::keyClick(tree, Qt::Key_Delete);
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "Group\r\n\tann@example.com\r\n\tbob@example.com\r\n");

    Click("Group");
    QTest::keyClick(tree, Qt::Key_F2);
    // The label editor is a child of the viewport while it is open.
    auto* editor = tree->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    QTest::keyClick(editor, Qt::Key_End);
    QTest::keyClicks(editor, " x");
    // In the editor, Delete removes a character (none here, at the end) and not the node.
    QTest::keyClick(editor, Qt::Key_Delete);
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([] { return Shown().starts_with("0:Group x"); }, 500)) << Shown();
    EXPECT_TRUE(Form2->isVisible());
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("; ").toStdString();
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "Group x\r\n\tann@example.com\r\n\tbob@example.com\r\n");
}

// The address book opens beside the compose window, so no click meant for the compose
// window lands on it: on the right where there is room, else on the left.
TEST_F(AddressBookWindow, OpensBesideTheComposeWindow)
{
    const QRect area = Form1->screen()->availableGeometry();
    struct Case { int left; bool onTheRight; };
    // The second case puts the compose window flush with the right edge of the screen, leaving no
    // room on its right.
    const Case cases[] = {{area.left(), true}, {area.right() + 1 - Form1->frameGeometry().width(), false}};
    for (const auto& c : cases) {
        // A new address book window for each case, so that the first case's placement does not
        // carry over; Form2 is pointed at it as well.
        F2 = std::make_unique<TForm2>();
        Form2 = F2.get();
        Form1->move(c.left, area.top() + 40);
        QTest::mouseClick(Form1->Button3, Qt::LeftButton);
        ASSERT_TRUE(Form2->isVisible());
        const QRect book = Form2->frameGeometry(), main = Form1->frameGeometry();
        SCOPED_TRACE(c.left);
        // The two windows must not overlap, and the address book must lie wholly on the screen,
        // level with the compose window's top.
        EXPECT_FALSE(book.intersects(main));
        EXPECT_TRUE(area.contains(book));
        EXPECT_EQ(book.left() > main.left(), c.onTheRight);
        EXPECT_EQ(book.top(), main.top());
    }
}

// The tree is sorted in the user's language: "émile" among the e's, not after "Zed".
TEST_F(AddressBookWindow, ActivationSortsInTheUsersLanguage)
{
    struct Case { QLocale locale; std::string shown; };
    const Case cases[] = {
        {QLocale(QLocale::French, QLocale::France), "0:bob|0:émile|0:Zed"},
        {QLocale::c(), "0:bob|0:Zed|0:émile"},
    };
    // The default locale holds for the whole process, so it is saved here and restored after the
    // cases.
    const QLocale before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        QLocale::setDefault(c.locale);
        TempDir::Write("mailtos.qpf", "Zed\r\némile\r\nbob\r\n");
        // Going through the compose window makes the next activation reload and sort with the new
        // locale.
        ASSERT_TRUE(Activate(Form1));
        ASSERT_TRUE(Activate(Form2));
        EXPECT_EQ(Shown(), c.shown);
    }
    QLocale::setDefault(before);
}
