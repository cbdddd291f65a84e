/*
 * Sets up the windows for application tests and drives modal dialogs with timers. SetUp sends
 * configuration into the temporary directory and starts a watchdog that rejects dialogs left open.
 * Start creates the three windows with the executable placed in that directory, and Stop destroys
 * them newest first and clears Form1, Form2 and Form3. ModalDriver runs queued actions, one per
 * visible modal dialog, from a 5 ms timer, and gives up after about two seconds without one.
 */
#include "AppFixture.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <iterator>

void AppTest::SetUp()
{
    ASSERT_TRUE(Dir.isValid());
    // What the windows remember goes to the test's own folder, never the user's.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(ConfigDir()));
    StartDir = QDir::currentPath();
    Watchdog = std::make_unique<QTimer>();
    Watchdog->setInterval(1000);
    QObject::connect(Watchdog.get(), &QTimer::timeout, [] {
        // seen persists between ticks, so a dialog is reported and rejected only when it is still
        // the active modal one tick later, about one second after it was first seen.
        static QWidget* seen = nullptr;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal == seen) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ADD_FAILURE() << "unexpected dialog: " << modal->windowTitle().toStdString() << ": "
                          << (box ? box->text().toStdString() : std::string());
            static_cast<QDialog*>(modal)->reject();
        }
        seen = modal;
    });
    Watchdog->start();
}

void AppTest::TearDown()
{
    Stop();
    QDir::setCurrent(StartDir);
}

void AppTest::Stop()
{
    F3.reset();
    F2.reset();
    F1.reset();
    // The pointers are cleared after the windows are destroyed, so none of them points at a freed
    // window once Stop returns.
    Form1 = nullptr;
    Form2 = nullptr;
    Form3 = nullptr;
}

void AppTest::Start(const std::string& Param1)
{
    // The executable path sits in the temporary directory, so the ini file the program writes
    // lands at IniPath.
    F1 = std::make_unique<TForm1>((ExeDir() + "/quillpost").toStdString(), Param1);
    Form1 = F1.get();
    F2 = std::make_unique<TForm2>();
    Form2 = F2.get();
    F3 = std::make_unique<TForm3>();
    Form3 = F3.get();
    F1->show();
}

void AppTest::ActivateSettings()
{
    F3->show();
    F3->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(F3.get(), 1000));
}

void AppTest::ActivateMain()
{
    F1->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(F1.get(), 1000));
}

std::string AppTest::ReadFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void AppTest::WriteFile(const std::string& Path, const std::string& Bytes)
{
    std::ofstream(Path, std::ios::binary) << Bytes;
}

ModalDriver::~ModalDriver()
{
    // Deleting the timer first stops any further action from running before the check.
    delete FTimer;
    EXPECT_TRUE(Done()) << "a dialog the test waited for did not appear";
}

void ModalDriver::Then(Action A)
{
    FActions.push_back(std::move(A));
    if (!FTimer)
        Arm();
}

bool ModalDriver::Done() const
{
    return FNext == FActions.size();
}

void ModalDriver::Arm()
{
    FTimer = new QTimer;
    FTimer->setInterval(5);
    // FTicks counts ticks without a visible modal dialog and resets whenever an action runs. Past
    // 400 ticks, the remaining actions are skipped.
    QObject::connect(FTimer, &QTimer::timeout, [this] {
        if (Done())
            return;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            FTicks = 0;
            // FNext advances before the action runs, so a tick that arrives while the action is
            // still in progress goes on to the next action.
            FActions[FNext++](modal);
        } else if (++FTicks > 400) {
            // About two seconds without the awaited dialog: give up on the rest.
            ADD_FAILURE() << "no modal dialog appeared";
            FNext = FActions.size();
        }
    });
    FTimer->start();
}
