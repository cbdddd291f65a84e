/*
 * Runs a private Postfix instance for tests in a temporary folder. The constructor needs the
 * postfix user and the right to chown, writes main.cf and master.cf under the folder's etc, runs
 * "postfix check", spawns the master as a child and polls until the chosen loopback port accepts
 * connections. Any failure after the folder exists goes through Stop, which stops the master with
 * SIGTERM, falling back to SIGKILL, and removes the folder; the destructor does the same.
 * Delivered lists the Maildir's new files and WaitForDelivered polls it.
 */
#include "PostfixServer.h"

#include "TempDir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn so the spawned programs inherit this process's environment.
extern char** environ;

namespace {

// The master program is started from here by full path, since posix_spawn does not search PATH.
const char* const DaemonFolder = "/usr/lib/postfix/sbin";
const int StartLimitMs = 20000;
// Applied twice in Stop, once after SIGTERM and once after SIGKILL.
const int StopLimitMs = 10000;
// The master ends by itself after this, should the test process die first.
const int ExitAfterSeconds = 900;

// Binding to port 0 lets the kernel choose a free port, which getsockname reports; the socket is
// closed again so the master can bind that port.
int FreeLoopbackPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s >= 0)
            ::close(s);
        throw std::runtime_error("no free loopback port");
    }
    ::close(s);
    return ntohs(address.sin_port);
}

// A successful connect means something is listening on the port; the connection is closed at once.
bool Accepts(int Port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(Port));
    const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (s >= 0)
        ::close(s);
    return ok;
}

// Arguments is taken by value because argv needs non-const char pointers into the strings. Stdout
// is opened for appending to Output and stderr is then duplicated onto it; the file actions run in
// this order, so both streams go to the file. Returns -1 when the spawn fails.
pid_t Spawn(std::vector<std::string> Arguments, const std::string& Output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, Output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& argument : Arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits at most LimitMs for the child to end; true when it did.
bool Reaped(pid_t Pid, int LimitMs, int& Status)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
    while (std::chrono::steady_clock::now() < end) {
        const pid_t done = ::waitpid(Pid, &Status, WNOHANG);
        if (done == Pid || (done < 0 && errno != EINTR))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Every path points into Folder, so queue, data, mail and log stay inside this instance; virtual
// delivery writes files as Uid and Gid.
std::string MainSettings(const std::string& Folder, uid_t Uid, gid_t Gid)
{
    return "compatibility_level = 3.6\n"
           "queue_directory = " + Folder + "/queue\n"
           "data_directory = " + Folder + "/data\n"
           "mail_owner = postfix\n"
           "setgid_group = postdrop\n"
           "myhostname = quillpost-test.localdomain\n"
           "mydomain = localdomain\n"
           "mydestination =\n"
           "inet_interfaces = loopback-only\n"
           "inet_protocols = ipv4\n"
           "mynetworks = 127.0.0.0/8\n"
           "alias_maps =\n"
           "alias_database =\n"
           "local_recipient_maps =\n"
           // Every recipient at example.org goes into the Maildir mail/box/.
           "virtual_mailbox_domains = example.org\n"
           "virtual_mailbox_base = " + Folder + "/mail\n"
           "virtual_mailbox_maps = static:box/\n"
           "virtual_uid_maps = static:" + std::to_string(Uid) + "\n"
           "virtual_gid_maps = static:" + std::to_string(Gid) + "\n"
           // Strict about what it accepts, as a careful provider is.
           "smtpd_forbid_bare_newline = yes\n"
           "smtpd_forbid_bare_newline_exclusions =\n"
           "smtpd_forbid_unauth_pipelining = yes\n"
           "strict_7bit_headers = yes\n"
           "strict_8bitmime_body = yes\n"
           "strict_rfc821_envelopes = yes\n"
           // The message is stored as the client sent it: no Date or Message-ID added.
           "local_header_rewrite_clients =\n"
           "always_add_missing_headers = no\n"
           "maillog_file_prefixes = " + Folder + "\n"
           "maillog_file = " + Folder + "/maillog\n";
}

std::string MasterServices(int Port)
{
    return "127.0.0.1:" + std::to_string(Port) + " inet n - n - - smtpd\n"
           "cleanup   unix  n - n - 0 cleanup\n"
           "qmgr      unix  n - n 300 1 qmgr\n"
           "rewrite   unix  - - n - - trivial-rewrite\n"
           "bounce    unix  - - n - 0 bounce\n"
           "defer     unix  - - n - 0 bounce\n"
           "trace     unix  - - n - 0 bounce\n"
           "verify    unix  - - n - 1 verify\n"
           "flush     unix  n - n 1000? 0 flush\n"
           "proxymap  unix  - - n - - proxymap\n"
           "error     unix  - - n - - error\n"
           "retry     unix  - - n - - error\n"
           "discard   unix  - - n - - discard\n"
           "virtual   unix  - n n - - virtual\n"
           "anvil     unix  - - n - 1 anvil\n"
           "scache    unix  - - n - 1 scache\n"
           "tlsmgr    unix  - - n 1000? 1 tlsmgr\n"   // TLS for smtpd when a test sets smtpd_tls_*
           "postlog   unix-dgram n - n - 1 postlogd\n";
}

} // namespace

PostfixServer::PostfixServer(const std::vector<std::string>& ExtraSettings)
{
    const passwd* owner = ::getpwnam("postfix");
    if (!owner)
        throw std::runtime_error("Postfix is not installed (no user postfix)");
    char pattern[] = "/tmp/qp-postfix-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("no temporary folder");
    FFolder = pattern;
    // Everything below runs with the folder in place, so the catch must call Stop to remove it and
    // stop any master already started.
    try {
        namespace fs = std::filesystem;
        // The daemons run as the postfix user and must reach the queue and the Maildir.
        fs::permissions(FFolder, fs::perms(0755));
        for (const char* sub : {"etc", "queue", "data", "mail"})
            fs::create_directory(FFolder + "/" + sub);
        // Only data and mail are handed over; chown fails when this process is not root, which
        // ends the start with that message.
        for (const char* sub : {"data", "mail"})
            if (::chown((FFolder + "/" + sub).c_str(), owner->pw_uid, owner->pw_gid) != 0)
                throw std::runtime_error("cannot hand the folders to the postfix user (run as root)");
        // Chosen before master.cf is written, since the smtpd line embeds it.
        FPort = FreeLoopbackPort();
        std::string settings = MainSettings(FFolder, owner->pw_uid, owner->pw_gid);
        for (const std::string& line : ExtraSettings)
            settings += line + "\n";
        TempDir::Write(ConfigFolder() + "/main.cf", settings);
        TempDir::Write(ConfigFolder() + "/master.cf", MasterServices(FPort));

        // "postfix check" creates the queue folders with their owners and modes.
        const std::string output = FFolder + "/start.log";
        const pid_t check = Spawn({"/usr/sbin/postfix", "-c", ConfigFolder(), "check"}, output);
        int status = 0;
        // A spawn failure, a timeout, a signal or a nonzero exit all count as failure and report
        // start.log.
        if (check < 0 || !Reaped(check, StartLimitMs, status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("postfix check failed: " + TempDir::Read(output));
        // The master's -e argument makes it end by itself after ExitAfterSeconds, should this
        // process die without stopping it.
        FPid = Spawn({std::string(DaemonFolder) + "/master", "-c", ConfigFolder(), "-e",
                      std::to_string(ExitAfterSeconds)}, output);
        if (FPid < 0)
            throw std::runtime_error("cannot start the Postfix master");
        // Waits in 50 ms steps until the port accepts, giving up at the limit or as soon as the
        // master has exited.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartLimitMs);
        while (!Accepts(FPort)) {
            if (std::chrono::steady_clock::now() >= end || ::waitpid(FPid, &status, WNOHANG) == FPid) {
                if (::waitpid(FPid, &status, WNOHANG) == FPid)
                    FPid = -1;
                // Both logs go into the message: the maillog and what the spawned programs wrote
                // to start.log.
                throw std::runtime_error("Postfix did not listen in time: " + Log() + TempDir::Read(output));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
        Stop();
        throw;
    }
}

PostfixServer::~PostfixServer()
{
    Stop();
}

void PostfixServer::Stop()
{
    if (FPid > 0) {
        // The master stops its daemons when it ends.
        ::kill(FPid, SIGTERM);
        int status = 0;
        // SIGKILL follows only when SIGTERM did not end the master within StopLimitMs.
        if (!Reaped(FPid, StopLimitMs, status)) {
            ::kill(FPid, SIGKILL);
            Reaped(FPid, StopLimitMs, status);
        }
        FPid = -1;
    }
    if (!FFolder.empty()) {
        std::error_code ignored;   // a leftover temporary folder is no failure of the test
        std::filesystem::remove_all(FFolder, ignored);
        FFolder.clear();
    }
}

std::vector<std::string> PostfixServer::Delivered() const
{
    std::vector<std::string> files;
    std::error_code missing;   // the Maildir appears with the first delivery
    // The error_code form yields an empty range for a missing folder instead of throwing, so
    // before the first delivery the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator(FFolder + "/mail/box/new", missing))
        files.push_back(entry.path().string());
    // Maildir names begin with the delivery time in seconds; the rest orders within a second.
    std::sort(files.begin(), files.end());
    // Full paths are sorted as strings; all share the same folder prefix, so the order is that of
    // the file names.
    return files;
}

std::vector<std::string> PostfixServer::WaitForDelivered(size_t Count, int TimeoutMs) const
{
    // Polls every 50 ms; on timeout returns whatever is there, which may be fewer than Count, and
    // it may also be more.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    std::vector<std::string> files = Delivered();
    while (files.size() < Count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        files = Delivered();
    }
    return files;
}

std::string PostfixServer::Log() const
{
    return TempDir::Read(FFolder + "/maillog");
}
