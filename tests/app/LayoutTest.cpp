// The layouts with the chosen font: no caption, button text or label is clipped or covered by
// another control, at the drawn size, grown, with a larger desktop font and (run again with
// QT_SCALE_FACTOR=2, see CMakeLists.txt) at 200 %.
#include "AppFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>

namespace {

void ExpectNothingClipped(QWidget* Form)
{
    for (QLabel* Label : Form->findChildren<QLabel*>()) {
        if (!Label->isVisibleTo(Form) || Label->text().isEmpty())
            continue;
        const QFontMetrics Metrics(Label->font());
        const QRect Text(Label->pos(), QSize(Metrics.horizontalAdvance(Label->text()), Metrics.height()));
        SCOPED_TRACE(Label->text().toStdString());
        EXPECT_TRUE(Label->rect().contains(QRect(QPoint(0, 0), Text.size())));
        EXPECT_TRUE(Label->parentWidget()->rect().contains(Text));
        for (QObject* Other : Label->parentWidget()->children()) {
            auto* W = qobject_cast<QWidget*>(Other);
            if (W && W != Label && W->isVisibleTo(Form) && !W->isWindow()) {
                EXPECT_FALSE(W->geometry().intersects(Text)) << "covered by " << W->metaObject()->className();
            }
        }
    }
    for (QAbstractButton* Button : Form->findChildren<QAbstractButton*>()) {
        if (!Button->isVisibleTo(Form) || Button->text().isEmpty())
            continue;
        const QFontMetrics Metrics(Button->font());
        // An access key's "&" is not shown; "&&" shows one "&".
        const QString Shown = Button->text().replace("&&", "\x01").remove('&').replace('\x01', '&');
        SCOPED_TRACE(Shown.toStdString());
        EXPECT_LE(Metrics.horizontalAdvance(Shown) + 4, Button->width());
        EXPECT_LE(Metrics.height(), Button->height());
        EXPECT_TRUE(Button->parentWidget()->rect().contains(Button->geometry()));
    }
}

// The controls of a window neither overlap one another nor reach out of it.
void ExpectControlsApart(QWidget* Form)
{
    std::vector<QWidget*> Controls;
    for (QObject* Child : Form->children())
        if (auto* W = qobject_cast<QWidget*>(Child); W && W->isVisibleTo(Form) && !W->isWindow())
            Controls.push_back(W);
    for (size_t I = 0; I < Controls.size(); ++I) {
        SCOPED_TRACE(Controls[I]->metaObject()->className());
        EXPECT_TRUE(Form->rect().contains(Controls[I]->geometry()));
        for (size_t J = I + 1; J < Controls.size(); ++J)
            EXPECT_FALSE(Controls[I]->geometry().intersects(Controls[J]->geometry()))
                << "overlaps " << Controls[J]->metaObject()->className();
    }
}

void ExpectWholeLayoutFits(QWidget* Form)
{
    SCOPED_TRACE(Form->windowTitle().toStdString());
    ExpectNothingClipped(Form);
    ExpectControlsApart(Form);
}

class LayoutTest : public AppTest {
protected:
    void TearDown() override
    {
        AppTest::TearDown();
        qunsetenv("XDG_CURRENT_DESKTOP");
        QApplication::setFont(FSavedFont);
    }
    QFont FSavedFont = QApplication::font();
};

} // namespace

TEST_F(LayoutTest, DrawnLayoutsFitTheirTexts)
{
    qunsetenv("XDG_CURRENT_DESKTOP");
    Start();
    EXPECT_EQ(F1->size(), QSize(266, 316));
    EXPECT_EQ(F3->size(), QSize(265, 245));
    EXPECT_EQ(F2->size(), QSize(240, 253));
    EXPECT_EQ(F3->windowTitle(), "Quill Post Settings");
    EXPECT_EQ(F2->windowTitle(), "Address Book");
    EXPECT_EQ(F1->memo2->geometry(), QRect(52, 4, 209, 33));
    EXPECT_EQ(F1->Memo1->geometry(), QRect(4, 88, 257, 153));
    EXPECT_EQ(F1->ListBox1->geometry(), QRect(36, 268, 229, 25));
    EXPECT_EQ(F1->StatusBar1->geometry(), QRect(0, 295, 266, 21));
    for (QWidget* Form :
         {static_cast<QWidget*>(F1.get()), static_cast<QWidget*>(F2.get()), static_cast<QWidget*>(F3.get())})
        ExpectWholeLayoutFits(Form);
    if (qEnvironmentVariable("QT_SCALE_FACTOR") == "2") {
        EXPECT_EQ(F1->devicePixelRatio(), 2.0);
    }
}

// Growing the compose window widens the fields and gives the extra height to the recipients,
// the body and the attachment list; the tool bar and the status line keep their height, the
// status line stays at the bottom.
TEST_F(LayoutTest, TheComposeWindowGrowsItsFields)
{
    Start();
    EXPECT_TRUE(F1->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(F1->minimumSize(), QSize(266, 316));
    EXPECT_GT(F1->maximumWidth(), 266 * 4);
    const QRect Recipients = F1->memo2->geometry(), Body = F1->Memo1->geometry(), Attach = F1->ListBox1->geometry();
    const QRect Tools = F1->ToolBar1->geometry(), Send = F1->ToolButton1->geometry();
    F1->resize(600, 700);
    QTest::qWait(0);
    ASSERT_EQ(F1->size(), QSize(600, 700));
    EXPECT_EQ(F1->memo2->width(), Recipients.width() + 334);
    EXPECT_EQ(F1->Memo1->width(), Body.width() + 334);
    EXPECT_EQ(F1->ListBox1->width(), Attach.width() + 334);
    EXPECT_GT(F1->memo2->height(), Recipients.height());
    EXPECT_GT(F1->Memo1->height(), Body.height() + 200);
    EXPECT_GT(F1->ListBox1->height(), Attach.height());
    EXPECT_EQ(F1->ToolBar1->height(), Tools.height());
    EXPECT_EQ(F1->ToolButton1->geometry(), Send);
    EXPECT_EQ(F1->StatusBar1->height(), 21);
    EXPECT_EQ(F1->StatusBar1->geometry().bottom(), 699);
    ExpectWholeLayoutFits(F1.get());

    F1->showMaximized();
    EXPECT_TRUE(F1->isMaximized());
    F1->showNormal();
    F1->resize(266, 316);
    EXPECT_EQ(F1->Memo1->geometry(), Body);
}

// The book's tree takes the extra room; its buttons and its address field stay below it.
TEST_F(LayoutTest, TheAddressBookGrowsItsTree)
{
    Start();
    F2->show();
    F2->resize(400, 500);
    QTest::qWait(0);
    ASSERT_EQ(F2->size(), QSize(400, 500));
    EXPECT_EQ(F2->TreeView1->geometry(), QRect(4, 4, 229 + 160, 201 + 247));
    EXPECT_EQ(F2->Edit1->geometry().bottom(), 499);
    EXPECT_EQ(F2->Button3->geometry().right(), 399 - 7);
    ExpectWholeLayoutFits(F2.get());
}

// In a desktop session the windows take the desktop's font and grow the drawing to fit it;
// without one they keep the drawn font whatever Qt's fallback font is.
TEST_F(LayoutTest, TheDesktopFontIsUsedAndFits)
{
    QFont Large("DejaVu Sans");
    Large.setPixelSize(17);
    QApplication::setFont(Large);

    qunsetenv("XDG_CURRENT_DESKTOP");
    Start();
    EXPECT_EQ(F1->font().family(), DrawnFont().family());
    EXPECT_EQ(F1->font().pixelSize(), DrawnFont().pixelSize());
    EXPECT_EQ(F1->size(), QSize(266, 316));
    AppTest::TearDown();

    qputenv("XDG_CURRENT_DESKTOP", "Test");
    Start();
    for (QWidget* Form : {static_cast<QWidget*>(F1.get()), static_cast<QWidget*>(F2.get())}) {
        EXPECT_EQ(Form->font().pixelSize(), 17);
        ExpectWholeLayoutFits(Form);
    }
    EXPECT_GT(F1->width(), 266 * 3 / 2);
    EXPECT_EQ(F1->minimumSize(), F1->size());
}

// Each entry of the attachment list can be seen: the list scrolls to it, and a taller window
// shows several at once.
TEST_F(LayoutTest, TheAttachmentListShowsEveryEntry)
{
    Start();
    for (int I = 1; I <= 6; ++I)
        F1->ListBox1->addItem(QString("/tmp/attachment-%1.pdf").arg(I));
    QTest::qWait(0);
    const QRect Inside = F1->ListBox1->viewport()->rect();
    for (int I = 0; I < 6; ++I) {
        F1->ListBox1->scrollToItem(F1->ListBox1->item(I));
        EXPECT_TRUE(Inside.contains(F1->ListBox1->visualItemRect(F1->ListBox1->item(I)))) << I;
    }
    F1->resize(266, 316 + 300);
    F1->ListBox1->scrollToTop();
    QTest::qWait(0);
    int Shown = 0;
    for (int I = 0; I < 6; ++I)
        Shown += F1->ListBox1->viewport()->rect().contains(F1->ListBox1->visualItemRect(F1->ListBox1->item(I)));
    EXPECT_GE(Shown, 3);
}
