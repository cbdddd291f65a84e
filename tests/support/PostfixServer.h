// Debian's Postfix as the tests' own mail server: a private instance with its own
// configuration, queue and data folders, listening on a free 127.0.0.1 port
// (never port 25), strict about what it accepts, delivering every message for
// example.org into one Maildir. The master runs as this process's child and is
// stopped by its pid; it also ends by itself after a while.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class PostfixServer {
public:
    // ExtraSettings are appended to main.cf (a later line wins over an earlier one).
    // Throws std::runtime_error when the server does not come up.
    explicit PostfixServer(const std::vector<std::string>& ExtraSettings = {});
    ~PostfixServer();
    PostfixServer(const PostfixServer&) = delete;
    PostfixServer& operator=(const PostfixServer&) = delete;

    int Port() const { return FPort; }
    const std::string& Folder() const { return FFolder; }
    std::string ConfigFolder() const { return FFolder + "/etc"; }
    // Files delivered into the Maildir so far, oldest first.
    std::vector<std::string> Delivered() const;
    // Waits, at most TimeoutMs, until Count messages are delivered; returns them.
    std::vector<std::string> WaitForDelivered(size_t Count, int TimeoutMs) const;
    // The server's log, to explain a failure.
    std::string Log() const;

private:
    void Stop();

    std::string FFolder;
    pid_t FPid = -1;
    int FPort = 0;
};
