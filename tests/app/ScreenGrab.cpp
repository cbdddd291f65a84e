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
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 500)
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
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: qp_screengrab PROGRAM-PATH MAILTO-LINK OUTPUT-FOLDER\n");
        return 2;
    }
    QApplication::setApplicationName(AppTitle);
    QApplication::setWindowIcon(AppIcon());
    const std::string folder = std::string(argv[3]) + "/";
    try {
        TForm1 main(argv[1], argv[2]);
        Form1 = &main;
        TForm2 book;
        Form2 = &book;
        TForm3 settings;
        Form3 = &settings;
        main.show();
        bool saved = Save(main, folder + "quillpost.png");
        main.Button3->click();
        saved = Save(book, folder + "addressbook.png") && saved;
        main.ToolButton5->click();
        saved = Save(settings, folder + "settings.png") && saved;
        return saved ? 0 : 1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "qp_screengrab: %s\n", failure.what());
        return 1;
    }
}
