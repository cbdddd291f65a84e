// The program's entry: the three windows, created in order, and the event loop.
#include "app/Application.h"
#include "app/Quillpost.h"
#include "app/Settings.h"
#include "app/Unit2.h"
#include "platform/EventPump.h"

#include <QApplication>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

const char Usage[] =
    "Usage: quillpost [RECIPIENT | mailto:LINK]\n"
    "Opens the compose window. A mailto: link (as a desktop passes it) fills the recipients,\n"
    "copies, subject and body; any other argument is taken as the recipient.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "To send from scripts without a window, use quillpost-send.\n";

} // namespace

int main(int argc, char* argv[])
{
    // Answered before any window or display is needed.
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::cout << Usage;
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "quillpost " QUILLPOST_VERSION "\n";
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(AppTitle);
    QApplication::setWindowIcon(AppIcon()); // also for the boxes and dialogs
    // A failure that leaves a timer's handler has no caller either: the same box shows it.
    SetApplicationExceptionHandler([](const std::string& Message) { ShowException(Exception(Message)); });

    // Creating the compose window runs its start-up steps, which may fail like any handler.
    const std::string param1 = argc > 1 ? argv[1] : "";
    std::unique_ptr<TForm1> main;
    Guard([&] { main = std::make_unique<TForm1>(Str(QApplication::applicationFilePath()), param1); });
    if (!main)
        return 1;
    Form1 = main.get();
    TForm2 book;
    Form2 = &book;
    TForm3 settings;
    Form3 = &settings;

    main->show();
    return app.exec();
}
