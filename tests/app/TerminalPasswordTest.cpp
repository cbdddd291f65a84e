// quillpost-send asks for the password on its terminal (a pseudo-terminal here) when the
// profile's account logs in and no --password-command is given: without echo, the question on
// the terminal, the message sent over STARTTLS to aiosmtpd.
#include "TempDir.h"
#include "SubmissionServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const Right = "s3cret-Pa55";

struct TTerminalRun {
    std::string Screen; // everything the program wrote to its terminal
    int Status = -1;
};

// Runs quillpost-send with a pseudo-terminal as its controlling terminal and standard
// streams; once Question shows, types Typed. Every wait is bounded.
TTerminalRun RunOnTerminal(const std::vector<std::string>& Args, const std::string& Question, const std::string& Typed)
{
    TTerminalRun Run;
    const int Master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    const std::string SlaveName = ::ptsname(Master);
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        ::setsid();
        const int Slave = ::open(SlaveName.c_str(), O_RDWR);
        if (Slave < 0)
            ::_exit(127);
        ::dup2(Slave, 0);
        ::dup2(Slave, 1);
        ::dup2(Slave, 2);
        std::vector<char*> Argv{const_cast<char*>(QUILLPOST_SEND)};
        for (const auto& Arg : Args)
            Argv.push_back(const_cast<char*>(Arg.c_str()));
        Argv.push_back(nullptr);
        ::execv(QUILLPOST_SEND, Argv.data());
        ::_exit(127);
    }
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool Answered = false;
    while (std::chrono::steady_clock::now() < Deadline) {
        pollfd Poll{Master, POLLIN, 0};
        if (::poll(&Poll, 1, 200) <= 0)
            continue;
        char Block[512];
        const ssize_t N = ::read(Master, Block, sizeof Block);
        if (N <= 0)
            break; // the program closed the terminal
        Run.Screen.append(Block, static_cast<size_t>(N));
        if (!Answered && Run.Screen.find(Question) != std::string::npos) {
            Answered = true;
            const std::string Line = Typed + "\n";
            if (::write(Master, Line.data(), Line.size()) != static_cast<ssize_t>(Line.size()))
                break;
        }
    }
    if (std::chrono::steady_clock::now() >= Deadline)
        ::kill(Pid, SIGKILL);
    ::waitpid(Pid, &Run.Status, 0);
    ::close(Master);
    return Run;
}

class TerminalPassword : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Login = std::make_unique<TSubmissionServer>(std::string("ann:") + Right); }
    static void TearDownTestSuite() { Login.reset(); }
    std::string Profile()
    {
        const std::string Path = Dir.File("quillpost.ini");
        TempDir::Write(Path, "[account1]\r\nmailserver=127.0.0.1:" + std::to_string(Login->Server.Port()) +
                                 "\r\nuserid=tester\r\nname=Ann\r\nreplyto=ann@example.org\r\n"
                                 "security=starttls\r\nlogin=ann\r\n");
        return Path;
    }
    std::string Question() const { return "Password for ann at 127.0.0.1:" + std::to_string(Login->Server.Port()) + ": "; }

    static std::unique_ptr<TSubmissionServer> Login;
    TempDir Dir;
};

std::unique_ptr<TSubmissionServer> TerminalPassword::Login;

} // namespace

TEST_F(TerminalPassword, TypedWithoutEchoAndSent)
{
    TTrustedCa Trust(Login->Certs);
    const int Before = Login->Server.Count();
    const TTerminalRun Run = RunOnTerminal({"--config", Profile(), "--quiet", "--subject", "Hi", "bob@example.org"}, Question(), Right);
    EXPECT_TRUE(WIFEXITED(Run.Status) && WEXITSTATUS(Run.Status) == 0) << Run.Screen;
    EXPECT_NE(Run.Screen.find(Question()), std::string::npos) << Run.Screen;
    EXPECT_EQ(Run.Screen.find(Right), std::string::npos) << "echoed: " << Run.Screen;
    ASSERT_EQ(Login->Server.Count(), Before + 1);
    EXPECT_EQ(Login->Server.Message(Before + 1).RcptTos, std::vector<std::string>{"bob@example.org"});
}

TEST_F(TerminalPassword, ARefusedPasswordEndsWithTheServersLineAndSendsNothing)
{
    TTrustedCa Trust(Login->Certs);
    const int Before = Login->Server.Count();
    const TTerminalRun Run =
        RunOnTerminal({"--config", Profile(), "--quiet", "--subject", "Hi", "bob@example.org"}, Question(), "wrong-one");
    EXPECT_TRUE(WIFEXITED(Run.Status) && WEXITSTATUS(Run.Status) == 1) << Run.Screen;
    EXPECT_NE(Run.Screen.find("quillpost-send: 535"), std::string::npos) << Run.Screen;
    EXPECT_EQ(Run.Screen.find("wrong-one"), std::string::npos) << "echoed: " << Run.Screen;
    EXPECT_EQ(Login->Server.Count(), Before);
}

// A given command wins over the terminal: no question is asked.
TEST_F(TerminalPassword, APasswordCommandIsNotAskedAgain)
{
    TTrustedCa Trust(Login->Certs);
    const int Before = Login->Server.Count();
    const TTerminalRun Run = RunOnTerminal({"--config", Profile(), "--quiet", "--password-command",
                                            std::string("echo ") + Right, "--subject", "Hi", "bob@example.org"},
                                           "(never)", "");
    EXPECT_TRUE(WIFEXITED(Run.Status) && WEXITSTATUS(Run.Status) == 0) << Run.Screen;
    EXPECT_EQ(Run.Screen.find("Password for"), std::string::npos) << Run.Screen;
    EXPECT_EQ(Login->Server.Count(), Before + 1);
}
