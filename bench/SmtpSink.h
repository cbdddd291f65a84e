// A local SMTP server for the benchmarks: answers every command with success,
// speaks EHLO with PIPELINING (and STARTTLS when given a certificate), and
// discards the message text. One connection at a time, on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct ssl_ctx_st;

class SmtpSink {
public:
    // With a certificate and key (PEM files) STARTTLS is offered.
    explicit SmtpSink(const std::string& CertFile = {}, const std::string& KeyFile = {});
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    int Port() const { return FPort; }
    int64_t LastMessageSize() const { return FLastSize.load(); }

private:
    void Serve();
    void Session(int Client);

    int FListener = -1;
    int FPort = 0;
    ssl_ctx_st* FTls = nullptr;
    std::thread FThread;
    std::atomic<int64_t> FLastSize{0};
};
