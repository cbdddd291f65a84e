/*
 * Starts a Python SMTP server script as a child process and reads back what that script leaves in
 * a private temporary folder. The constructor creates the folder, spawns the interpreter with its
 * stdout on a pipe, and takes the listening port from the first line the child writes. Stop sends
 * SIGTERM, reaps the child and removes the folder; both a failed start and the destructor go
 * through it. The accessors only read files under the folder by fixed names, so they see whatever
 * the child has written so far.
 */
#include "AiosmtpdServer.h"

#include "TempDir.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace {

// Python's start-up and the aiosmtpd import take a moment on a loaded machine.
const int StartLimitMs = 15000;

// Reads one byte per read so nothing past the newline is taken from the pipe; the time limit
// applies to each byte separately, and end of file or a read error throws instead of returning a
// partial line.
std::string ReadLineFrom(int Fd)
{
    std::string line;
    char c;
    for (;;) {
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, StartLimitMs) <= 0)
            throw std::runtime_error("aiosmtpd did not start in time");
        ssize_t n = ::read(Fd, &c, 1);
        if (n <= 0)
            throw std::runtime_error("aiosmtpd ended before it listened");
        if (c == '\n')
            return line;
        line += c;
    }
}

}  // namespace

AiosmtpdServer::AiosmtpdServer(const std::vector<std::string>& Options)
{
    // mkdtemp fills in the XXXXXX in place, so afterwards pattern holds the path of the created
    // folder.
    char pattern[] = "/tmp/qp-aiosmtpd-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("no temporary folder");
    FFolder = pattern;
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child stdout becomes the pipe's write end and both original descriptors are closed;
    // with the parent's copy closed after the spawn, the read end sees end of file once the child
    // exits.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string script = QP_SUPPORT_DIR "/smtp_server.py";
    std::vector<std::string> words = {"/usr/bin/python3", script, FFolder};
    words.insert(words.end(), Options.begin(), Options.end());
    std::vector<char*> argv;
    // The pointers from data() stay valid only while words lives, which covers the posix_spawn
    // call.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // No child exists here, so there is nothing to stop: only the pipe and the folder are cleaned
    // up.
    if (rc != 0) {
        ::close(out[0]);
        std::filesystem::remove_all(FFolder);
        throw std::runtime_error("cannot start /usr/bin/python3");
    }
    try {
        // A line such as "2525" gives port 2525; a non-numeric line makes stoi throw, which is
        // handled like a failed start.
        FPort = static_cast<uint16_t>(std::stoi(ReadLineFrom(out[0])));
    } catch (...) {
        ::close(out[0]);
        // The constructor is throwing, so no destructor will run: Stop must kill the child and
        // remove the folder here.
        Stop();
        throw;
    }
    ::close(out[0]);
}

AiosmtpdServer::~AiosmtpdServer()
{
    Stop();
}

void AiosmtpdServer::Stop()
{
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        int status = 0;
        // Retries only on EINTR, so the child is reaped and leaves no zombie.
        while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = -1;
    }
    if (!FFolder.empty()) {
        std::error_code ignored;   // a leftover temporary folder is no failure of the test
        std::filesystem::remove_all(FFolder, ignored);
        FFolder.clear();
    }
}

int AiosmtpdServer::Count() const
{
    int n = 0;
    // Counts consecutive envelopes from 1: with 1.envelope and 2.envelope present and 3.envelope
    // missing, the result is 2, whatever higher numbers exist.
    while (std::filesystem::exists(FFolder + "/" + std::to_string(n + 1) + ".envelope"))
        ++n;
    return n;
}

AiosmtpdServer::Stored AiosmtpdServer::Message(int N) const
{
    Stored result;
    std::istringstream envelope(TempDir::Read(FFolder + "/" + std::to_string(N) + ".envelope"));
    // The first envelope line is the sender; every later line is one recipient.
    std::getline(envelope, result.MailFrom);
    for (std::string line; std::getline(envelope, line);)
        result.RcptTos.push_back(line);
    result.Message = TempDir::Read(FFolder + "/" + std::to_string(N) + ".eml");
    return result;
}

std::string AiosmtpdServer::DecodedPart(int N, int K, const std::string& Method) const
{
    // For N 2, K 1 and Method "mime" the file read is "2.1.mime".
    return TempDir::Read(FFolder + "/" + std::to_string(N) + "." + std::to_string(K) + "." + Method);
}

std::vector<std::string> AiosmtpdServer::Commands() const
{
    std::vector<std::string> result;
    // A missing log leaves the stream failed, so the loop adds nothing and the result is empty.
    std::ifstream log(FFolder + "/commands.log");
    for (std::string line; std::getline(log, line);)
        result.push_back(line);
    return result;
}
