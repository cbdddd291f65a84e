// The quillpost program's own options, answered without opening a window.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <string>

TEST(Program, HelpAndVersionPrintAndEnd)
{
    // Each case pairs an option with the text its standard output must begin with; only that
    // prefix is compared, so anything printed after it is free to change.
    const struct {
        const char* Option;
        std::string Starts;
    } cases[] = {
        {"--help", "Usage: quillpost [RECIPIENT | mailto:LINK]\n"},
        {"--version", "quillpost " QUILLPOST_VERSION "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Option);
        QProcess program;
        // No display at all: the answer must not need one.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        // QT_QPA_PLATFORM is removed as well, so no platform named in the environment can hand the
        // program a display.
        env.remove("QT_QPA_PLATFORM");
        program.setProcessEnvironment(env);
        program.start(QUILLPOST, {c.Option});
        ASSERT_TRUE(program.waitForStarted(10000));
        // A program that hangs is killed and reaped before the case fails, so it never outlives
        // the test.
        if (!program.waitForFinished(20000)) {
            program.kill();
            program.waitForFinished(5000);
            FAIL() << "quillpost did not end";
        }
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        const std::string out = program.readAllStandardOutput().toStdString();
        EXPECT_EQ(out.substr(0, c.Starts.size()), c.Starts);
        // Standard error must stay empty, so any warning printed for the missing display fails the
        // case.
        EXPECT_EQ(program.readAllStandardError().toStdString(), "");
    }
}
