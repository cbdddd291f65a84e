// The quillpost program's own options, answered without opening a window.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <string>

TEST(Program, HelpAndVersionPrintAndEnd)
{
    const struct {
        const char* Option;
        std::string Starts;
    } Cases[] = {
        {"--help", "Usage: quillpost [RECIPIENT | mailto:LINK]\n"},
        {"--version", "quillpost " QUILLPOST_VERSION "\n"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Option);
        QProcess Program;
        // No display at all: the answer must not need one.
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.remove("DISPLAY");
        Env.remove("WAYLAND_DISPLAY");
        Env.remove("QT_QPA_PLATFORM");
        Program.setProcessEnvironment(Env);
        Program.start(QUILLPOST, {C.Option});
        ASSERT_TRUE(Program.waitForStarted(10000));
        if (!Program.waitForFinished(20000)) {
            Program.kill();
            Program.waitForFinished(5000);
            FAIL() << "quillpost did not end";
        }
        EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(Program.exitCode(), 0);
        const std::string Out = Program.readAllStandardOutput().toStdString();
        EXPECT_EQ(Out.substr(0, C.Starts.size()), C.Starts);
        EXPECT_EQ(Program.readAllStandardError().toStdString(), "");
    }
}
