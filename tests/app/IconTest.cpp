// The program's icon: every window shows it, in each size the desktop asks for.
#include "AppFixture.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>

TEST_F(AppTest, EveryWindowShowsTheProgramIcon)
{
    Start();
    for (QWidget* form : {static_cast<QWidget*>(F1.get()), static_cast<QWidget*>(F2.get()),
                          static_cast<QWidget*>(F3.get())}) {
        SCOPED_TRACE(form->windowTitle().toStdString());
        const QIcon icon = form->windowIcon();
        ASSERT_FALSE(icon.isNull());
        for (int size : {16, 24, 32, 48, 64, 128, 256}) {
            SCOPED_TRACE(size);
            EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
            // A drawing, not an empty or blank square: it has both clear and opaque pixels.
            const QImage picture = icon.pixmap(size, size).toImage();
            ASSERT_EQ(picture.size(), QSize(size, size));
            EXPECT_EQ(qAlpha(picture.pixel(0, size - 1)), 0);
            EXPECT_EQ(qAlpha(picture.pixel(size / 2, size * 3 / 5)), 255);
        }
    }
}
