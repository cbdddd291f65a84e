// What the windows remember for the user: the size and place of each window and the last
// account, in a file of their own; the profile file and the address book are not touched.
#include "app/WindowState.h"
#include "AppFixture.h"

#include <QComboBox>
#include <QDirIterator>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTest>

namespace {

QStringList FilesUnder(const QString& Dir)
{
    QStringList found;
    QDirIterator it(Dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(Dir).relativeFilePath(it.next());
    found.sort();
    return found;
}

} // namespace

TEST_F(AppTest, WindowsReopenAsTheyWereLeft)
{
    const std::string profile = "[Account1]\r\naccountname=Work\r\n[Account2]\r\naccountname=Home\r\n"
                                "mailserver=home.example.org\r\nreplyto=ann@home.example.org\r\n";
    WriteFile(IniPath(), profile);
    Start();
    // Nothing remembered yet: the drawn size, centred on the screen, the first account.
    EXPECT_EQ(F1->geometry(),
              QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, QSize(266, 316),
                                  QGuiApplication::primaryScreen()->availableGeometry()));
    EXPECT_EQ(F1->combox->currentIndex(), 0);

    const QRect compose(40, 50, 420, 480), book(470, 60, 300, 330);
    QRect settings(200, 300, 0, 0);
    F1->setGeometry(compose);
    F1->combox->setCurrentIndex(1);
    emit F1->combox->activated(1);
    F2->show();
    F2->setGeometry(book);
    F2->hide();
    F3->show();
    settings.setSize(F3->size());
    F3->setGeometry(settings);
    F1->close(); // the settings window is still open: it is remembered as it is
    AppTest::TearDown();

    Start();
    EXPECT_EQ(F1->geometry(), compose);
    EXPECT_EQ(F1->combox->currentIndex(), 1);
    EXPECT_EQ(F1->combox->currentText(), "Home");
    EXPECT_EQ(F1->smtp.Host, "home.example.org");
    F2->show();
    EXPECT_EQ(F2->geometry(), book);
    F3->show();
    EXPECT_EQ(F3->geometry(), settings);

    EXPECT_EQ(ReadFile(IniPath()), profile) << "the profile file keeps its bytes";
    EXPECT_EQ(WindowStatePath(), ConfigDir() + "/quillpost/windows.ini");
    // Beside the program only its profile; in the user's folder only the remembered state
    // (Qt keeps its own file dialog's settings in config/QtProject.conf).
    EXPECT_EQ(FilesUnder(ExeDir()).filter(QRegularExpression("^(?!config/)")), QStringList({"quillpost.ini"}));
    EXPECT_EQ(FilesUnder(ConfigDir() + "/quillpost"), QStringList({"windows.ini"}));
}

// A remembered place off every screen (a monitor since unplugged) still shows the window.
TEST_F(AppTest, AWindowLeftOffTheScreenComesBackOnIt)
{
    Start();
    F1->setGeometry(5000, 4000, 300, 320);
    F1->close();
    AppTest::TearDown();
    Start();
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().intersects(F1->geometry()));
    EXPECT_EQ(F1->size(), QSize(300, 320));
}
