// The program's icon: every window shows it, in each size the desktop asks for.
#include "AppFixture.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>

TEST_F(AppTest, EveryWindowShowsTheProgramIcon)
{
    Start();
    for (QWidget* Form : {static_cast<QWidget*>(F1.get()), static_cast<QWidget*>(F2.get()),
                          static_cast<QWidget*>(F3.get())}) {
        SCOPED_TRACE(Form->windowTitle().toStdString());
        const QIcon Icon = Form->windowIcon();
        ASSERT_FALSE(Icon.isNull());
        for (int Size : {16, 24, 32, 48, 64, 128, 256}) {
            SCOPED_TRACE(Size);
            EXPECT_TRUE(Icon.availableSizes().contains(QSize(Size, Size)));
            // A drawing, not an empty or blank square: it has both clear and opaque pixels.
            const QImage Picture = Icon.pixmap(Size, Size).toImage();
            ASSERT_EQ(Picture.size(), QSize(Size, Size));
            EXPECT_EQ(qAlpha(Picture.pixel(0, Size - 1)), 0);
            EXPECT_EQ(qAlpha(Picture.pixel(Size / 2, Size * 3 / 5)), 255);
        }
    }
}
