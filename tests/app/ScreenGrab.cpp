// Photographs the program's three windows for scripts/screenshot.sh: the compose window as a
// mailto: link fills it, then the address book and the settings window, each opened by its
// button as a user opens it.
#include "app/Application.h"
#include "app/Quillpost.h"
#include "app/Settings.h"
#include "app/Unit2.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace {

// Lets the window map and paint; half a second of events is plenty on a virtual display.
void Settle()
{
    QElapsedTimer Clock;
    Clock.start();
    while (Clock.elapsed() < 500)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
}

// The window is activated first: the settings window loads the chosen account then.
bool Save(QWidget& Window, const std::string& Path)
{
    Window.activateWindow();
    Settle();
    if (Window.grab().save(QString::fromStdString(Path)))
        return true;
    std::fprintf(stderr, "qp_screengrab: cannot save %s\n", Path.c_str());
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication App(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: qp_screengrab PROGRAM-PATH MAILTO-LINK OUTPUT-FOLDER\n");
        return 2;
    }
    QApplication::setApplicationName(AppTitle);
    QApplication::setWindowIcon(AppIcon());
    const std::string Folder = std::string(argv[3]) + "/";
    try {
        TForm1 Main(argv[1], argv[2]);
        Form1 = &Main;
        TForm2 Book;
        Form2 = &Book;
        TForm3 Settings;
        Form3 = &Settings;
        Main.show();
        bool Saved = Save(Main, Folder + "quillpost.png");
        Main.Button3->click();
        Saved = Save(Book, Folder + "addressbook.png") && Saved;
        Main.ToolButton5->click();
        Saved = Save(Settings, Folder + "settings.png") && Saved;
        return Saved ? 0 : 1;
    } catch (const std::exception& Failure) {
        std::fprintf(stderr, "qp_screengrab: %s\n", Failure.what());
        return 1;
    }
}
