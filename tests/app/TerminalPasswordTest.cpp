// quillpost-send asks for the password on its terminal (a pseudo-terminal here) when the
// profile's account logs in and no --password-command is given: without echo, the question on
// the terminal, the message sent over STARTTLS to aiosmtpd, and the echo back after Ctrl+C.
#include "TempDir.h"
#include "SubmissionServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char* const Right = "s3cret-Pa55";

struct TTerminalRun {
    std::string Screen; // everything the program wrote to its terminal
    int Status = -1;
    bool EchoAfter = false; // the terminal echoes again once the program has ended
};

// Runs quillpost-send with a pseudo-terminal as its controlling terminal and standard
// streams; once Question shows, types Typed (Ctrl+C is "\x03"). Every wait is bounded.
TTerminalRun RunOnTerminal(const std::vector<std::string>& Args, const std::string& Question, const std::string& Typed)
{
    TTerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    const std::string slaveName = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int slave = ::open(slaveName.c_str(), O_RDWR);
        if (slave < 0)
            ::_exit(127);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        std::vector<char*> argv{const_cast<char*>(QUILLPOST_SEND)};
        for (const auto& arg : Args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(QUILLPOST_SEND, argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool answered = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd poll{master, POLLIN, 0};
        if (::poll(&poll, 1, 200) <= 0)
            continue;
        char block[512];
        const ssize_t n = ::read(master, block, sizeof block);
        if (n <= 0)
            break; // the program closed the terminal
        run.Screen.append(block, static_cast<size_t>(n));
        if (!answered && run.Screen.find(Question) != std::string::npos) {
            answered = true;
            if (::write(master, Typed.data(), Typed.size()) != static_cast<ssize_t>(Typed.size()))
                break;
        }
    }
    if (std::chrono::steady_clock::now() >= deadline)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.Status, 0);
    termios after {};
    run.EchoAfter = ::tcgetattr(master, &after) == 0 && (after.c_lflag & ECHO) != 0;
    ::close(master);
    return run;
}

class TerminalPassword : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Login = std::make_unique<TSubmissionServer>(std::string("ann:") + Right); }
    static void TearDownTestSuite() { Login.reset(); }
    std::string Profile()
    {
        const std::string path = Dir.File("quillpost.ini");
        TempDir::Write(path, "[account1]\r\nmailserver=127.0.0.1:" + std::to_string(Login->Server.Port()) +
                                 "\r\nuserid=tester\r\nname=Ann\r\nreplyto=ann@example.org\r\n"
                                 "security=starttls\r\nlogin=ann\r\n");
        return path;
    }
    std::string Question() const { return "Password for ann at 127.0.0.1:" + std::to_string(Login->Server.Port()) + ": "; }

    static std::unique_ptr<TSubmissionServer> Login;
    TempDir Dir;
};

std::unique_ptr<TSubmissionServer> TerminalPassword::Login;

} // namespace

TEST_F(TerminalPassword, TypedWithoutEchoAndSent)
{
    TTrustedCa trust(Login->Certs);
    const int before = Login->Server.Count();
    const TTerminalRun run = RunOnTerminal({"--config", Profile(), "--quiet", "--subject", "Hi", "bob@example.org"}, Question(), std::string(Right) + "\n");
    EXPECT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0) << run.Screen;
    EXPECT_NE(run.Screen.find(Question()), std::string::npos) << run.Screen;
    EXPECT_EQ(run.Screen.find(Right), std::string::npos) << "echoed: " << run.Screen;
    EXPECT_TRUE(run.EchoAfter);
    ASSERT_EQ(Login->Server.Count(), before + 1);
    EXPECT_EQ(Login->Server.Message(before + 1).RcptTos, std::vector<std::string>{"bob@example.org"});
}

TEST_F(TerminalPassword, ARefusedPasswordEndsWithTheServersLineAndSendsNothing)
{
    TTrustedCa trust(Login->Certs);
    const int before = Login->Server.Count();
    const TTerminalRun run =
        RunOnTerminal({"--config", Profile(), "--quiet", "--subject", "Hi", "bob@example.org"}, Question(), "wrong-one\n");
    EXPECT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 1) << run.Screen;
    EXPECT_NE(run.Screen.find("quillpost-send: 535"), std::string::npos) << run.Screen;
    EXPECT_EQ(run.Screen.find("wrong-one"), std::string::npos) << "echoed: " << run.Screen;
    EXPECT_EQ(Login->Server.Count(), before);
}

// A given command wins over the terminal: no question is asked.
TEST_F(TerminalPassword, APasswordCommandIsNotAskedAgain)
{
    TTrustedCa trust(Login->Certs);
    const int before = Login->Server.Count();
    const TTerminalRun run = RunOnTerminal({"--config", Profile(), "--quiet", "--password-command",
                                            std::string("echo ") + Right, "--subject", "Hi", "bob@example.org"},
                                           "(never)", "");
    EXPECT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0) << run.Screen;
    EXPECT_EQ(run.Screen.find("Password for"), std::string::npos) << run.Screen;
    EXPECT_EQ(Login->Server.Count(), before + 1);
}

// Ctrl+C at the question ends the program as Ctrl+C does, with the terminal's echo back on and
// nothing sent.
TEST_F(TerminalPassword, CtrlCAtTheQuestionGivesTheTerminalBackEchoing)
{
    const int before = Login->Server.Count();
    const TTerminalRun run =
        RunOnTerminal({"--config", Profile(), "--quiet", "--subject", "Hi", "bob@example.org"}, Question(), "\x03");
    EXPECT_TRUE(WIFSIGNALED(run.Status) && WTERMSIG(run.Status) == SIGINT) << run.Screen;
    EXPECT_NE(run.Screen.find(Question()), std::string::npos) << run.Screen;
    EXPECT_TRUE(run.EchoAfter);
    EXPECT_EQ(Login->Server.Count(), before);
}
