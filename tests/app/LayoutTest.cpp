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
    for (QLabel* label : Form->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(Form) || label->text().isEmpty())
            continue;
        const QFontMetrics metrics(label->font());
        const QRect text(label->pos(), QSize(metrics.horizontalAdvance(label->text()), metrics.height()));
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_TRUE(label->rect().contains(QRect(QPoint(0, 0), text.size())));
        EXPECT_TRUE(label->parentWidget()->rect().contains(text));
        for (QObject* other : label->parentWidget()->children()) {
            auto* w = qobject_cast<QWidget*>(other);
            if (w && w != label && w->isVisibleTo(Form) && !w->isWindow()) {
                EXPECT_FALSE(w->geometry().intersects(text)) << "covered by " << w->metaObject()->className();
            }
        }
    }
    for (QAbstractButton* button : Form->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(Form) || button->text().isEmpty())
            continue;
        const QFontMetrics metrics(button->font());
        // An access key's "&" is not shown; "&&" shows one "&".
        const QString shown = button->text().replace("&&", "\x01").remove('&').replace('\x01', '&');
        SCOPED_TRACE(shown.toStdString());
        EXPECT_LE(metrics.horizontalAdvance(shown) + 4, button->width());
        EXPECT_LE(metrics.height(), button->height());
        EXPECT_TRUE(button->parentWidget()->rect().contains(button->geometry()));
    }
}

// The controls of a window neither overlap one another nor reach out of it.
void ExpectControlsApart(QWidget* Form)
{
    std::vector<QWidget*> controls;
    for (QObject* child : Form->children())
        if (auto* w = qobject_cast<QWidget*>(child); w && w->isVisibleTo(Form) && !w->isWindow())
            controls.push_back(w);
    for (size_t i = 0; i < controls.size(); ++i) {
        SCOPED_TRACE(controls[i]->metaObject()->className());
        EXPECT_TRUE(Form->rect().contains(controls[i]->geometry()));
        for (size_t j = i + 1; j < controls.size(); ++j)
            EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
                << "overlaps " << controls[j]->metaObject()->className();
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
    for (QWidget* form :
         {static_cast<QWidget*>(F1.get()), static_cast<QWidget*>(F2.get()), static_cast<QWidget*>(F3.get())})
        ExpectWholeLayoutFits(form);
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
    const QRect recipients = F1->memo2->geometry(), body = F1->Memo1->geometry(), attach = F1->ListBox1->geometry();
    const QRect tools = F1->ToolBar1->geometry(), send = F1->ToolButton1->geometry();
    F1->resize(600, 700);
    QTest::qWait(0);
    ASSERT_EQ(F1->size(), QSize(600, 700));
    EXPECT_EQ(F1->memo2->width(), recipients.width() + 334);
    EXPECT_EQ(F1->Memo1->width(), body.width() + 334);
    EXPECT_EQ(F1->ListBox1->width(), attach.width() + 334);
    EXPECT_GT(F1->memo2->height(), recipients.height());
    EXPECT_GT(F1->Memo1->height(), body.height() + 200);
    EXPECT_GT(F1->ListBox1->height(), attach.height());
    EXPECT_EQ(F1->ToolBar1->height(), tools.height());
    EXPECT_EQ(F1->ToolButton1->geometry(), send);
    EXPECT_EQ(F1->StatusBar1->height(), 21);
    EXPECT_EQ(F1->StatusBar1->geometry().bottom(), 699);
    ExpectWholeLayoutFits(F1.get());

    F1->showMaximized();
    EXPECT_TRUE(F1->isMaximized());
    F1->showNormal();
    F1->resize(266, 316);
    EXPECT_EQ(F1->Memo1->geometry(), body);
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
    QFont large("DejaVu Sans");
    large.setPixelSize(17);
    QApplication::setFont(large);

    qunsetenv("XDG_CURRENT_DESKTOP");
    Start();
    EXPECT_EQ(F1->font().family(), DrawnFont().family());
    EXPECT_EQ(F1->font().pixelSize(), DrawnFont().pixelSize());
    EXPECT_EQ(F1->size(), QSize(266, 316));
    AppTest::TearDown();

    qputenv("XDG_CURRENT_DESKTOP", "Test");
    Start();
    for (QWidget* form : {static_cast<QWidget*>(F1.get()), static_cast<QWidget*>(F2.get())}) {
        EXPECT_EQ(form->font().pixelSize(), 17);
        ExpectWholeLayoutFits(form);
    }
    EXPECT_GT(F1->width(), 266 * 3 / 2);
    EXPECT_EQ(F1->minimumSize(), F1->size());
}

// Each entry of the attachment list can be seen: the list scrolls to it, and a taller window
// shows several at once.
TEST_F(LayoutTest, TheAttachmentListShowsEveryEntry)
{
    Start();
    for (int i = 1; i <= 6; ++i)
        F1->ListBox1->addItem(QString("/tmp/attachment-%1.pdf").arg(i));
    QTest::qWait(0);
    const QRect inside = F1->ListBox1->viewport()->rect();
    for (int i = 0; i < 6; ++i) {
        F1->ListBox1->scrollToItem(F1->ListBox1->item(i));
        EXPECT_TRUE(inside.contains(F1->ListBox1->visualItemRect(F1->ListBox1->item(i)))) << i;
    }
    F1->resize(266, 316 + 300);
    F1->ListBox1->scrollToTop();
    QTest::qWait(0);
    int shown = 0;
    for (int i = 0; i < 6; ++i)
        shown += F1->ListBox1->viewport()->rect().contains(F1->ListBox1->visualItemRect(F1->ListBox1->item(i)));
    EXPECT_GE(shown, 3);
}
