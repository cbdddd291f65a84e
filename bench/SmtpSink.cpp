/*
 * Runs a loopback SMTP server thread, one connection at a time, that handles QUIT, EHLO, STARTTLS
 * and DATA specially, answers any other line with 250, and counts message bytes without keeping
 * them. Channel sends reads and writes through OpenSSL once STARTTLS succeeds. ReadData finds the
 * end-of-data line even when it is split across reads, and it hands the bytes that follow back to
 * the session's command buffer.
 */
#include "SmtpSink.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One connection, plain or through TLS once STARTTLS ran.
class Channel {
public:
    explicit Channel(int Fd) : FFd(Fd) {}
    ~Channel()
    {
        if (FSsl) {
            SSL_shutdown(FSsl);
            SSL_free(FSsl);
        }
    }
    bool Secure() const { return FSsl != nullptr; }
    // The handshake runs on the same socket after "220 go ahead" has gone out in plain text; only
    // an SSL_accept result of 1 counts as success.
    bool StartTls(SSL_CTX* Context)
    {
        FSsl = SSL_new(Context);
        SSL_set_fd(FSsl, FFd);
        return SSL_accept(FSsl) == 1;
    }
    // SSL_read results of 0 or below become -1, so callers end the session on n <= 0 for both
    // kinds of connection.
    ssize_t Receive(char* Buffer, size_t Size)
    {
        if (!FSsl)
            return ::recv(FFd, Buffer, Size, 0);
        int n = SSL_read(FSsl, Buffer, static_cast<int>(Size));
        return n > 0 ? n : -1;
    }
    // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE; write results are ignored.
    void Send(const char* Text)
    {
        if (FSsl)
            SSL_write(FSsl, Text, static_cast<int>(std::strlen(Text)));
        else
            (void)!::send(FFd, Text, std::strlen(Text), MSG_NOSIGNAL);
    }

private:
    int FFd;
    SSL* FSsl = nullptr;
};

// Reads up to the end-of-data line; Pending holds bytes already received and
// keeps those after it. Returns the message size, or -1 when the client left.
int64_t ReadData(Channel& Client, std::vector<char>& Buffer, std::string& Pending)
{
    static const char terminator[] = "\r\n.\r\n";
    // The last bytes seen, so that a terminator split between two reads is found;
    // it starts as DATA's own line end, since an empty message ends with ".\r\n" at once.
    char tail[8] = {'\r', '\n'};
    size_t tailLength = 2;
    int64_t size = 0;
    // Returns the bytes of data through the terminator's end, or -1. Up to 4 remembered bytes plus
    // up to 4 new ones, at most 8, catch a split terminator: after a chunk ending "X\r\n." and new
    // data "\r\nQUIT", the match is at 1 in "X\r\n.\r\nQU", so 1 + 5 - 4 = 2 bytes are used.
    auto scan = [&](const char* data, size_t length) -> ssize_t {
        const size_t head = std::min<size_t>(length, 4);
        std::memcpy(tail + tailLength, data, head);
        if (const void* found = memmem(tail, tailLength + head, terminator, 5))
            return static_cast<const char*>(found) - tail + 5 - static_cast<ssize_t>(tailLength);
        if (const void* found = memmem(data, length, terminator, 5))
            return static_cast<const char*>(found) - data + 5;
        const size_t joined = tailLength + head;
        const size_t keep = std::min<size_t>(joined, 4);
        if (length >= 4)
            std::memcpy(tail, data + length - 4, 4);
        else
            std::memmove(tail, tail + joined - keep, keep);
        tailLength = keep;
        return -1;
    };
    // Pending holds what followed DATA's line in the same read; for an empty message,
    // ".\r\nQUIT\r\n" makes the scan use 3 bytes, return 3 and leave "QUIT\r\n".
    if (!Pending.empty()) {
        ssize_t used = scan(Pending.data(), Pending.size());
        if (used >= 0) {
            Pending.erase(0, static_cast<size_t>(used));
            return used;
        }
        size += static_cast<int64_t>(Pending.size());
        Pending.clear();
    }
    for (;;) {
        ssize_t n = Client.Receive(Buffer.data(), Buffer.size());
        if (n <= 0)
            return -1;
        ssize_t used = scan(Buffer.data(), static_cast<size_t>(n));
        if (used >= 0) {
            // The bytes after the terminator go back to the session as its next command text.
            Pending.assign(Buffer.data() + used, Buffer.data() + n);
            return size + used;
        }
        size += n;
    }
}

}  // namespace

// Binding to port 0 lets the kernel choose a port; getsockname reads the choice before the thread
// starts, so Port() is valid once construction ends.
SmtpSink::SmtpSink(const std::string& CertFile, const std::string& KeyFile)
{
    if (!CertFile.empty()) {
        FTls = SSL_CTX_new(TLS_server_method());
        if (!FTls || SSL_CTX_use_certificate_chain_file(FTls, CertFile.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(FTls, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("sink cannot load its certificate");
    }
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListener, 4) != 0)
        throw std::runtime_error("sink cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Serve(); });
}

SmtpSink::~SmtpSink()
{
    ::shutdown(FListener, SHUT_RDWR);
    FThread.join();
    ::close(FListener);
    SSL_CTX_free(FTls);
}

// Sessions run one after another, and a second client waits in the listen backlog.
void SmtpSink::Serve()
{
    for (;;) {
        int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        Session(client);
        ::close(client);
    }
}

void SmtpSink::Session(int Fd)
{
    Channel client(Fd);
    std::vector<char> buffer(1 << 20);
    std::string line;
    client.Send("220 sink ready\r\n");
    for (;;) {
        ssize_t n = client.Receive(buffer.data(), buffer.size());
        if (n <= 0)
            return;
        line.append(buffer.data(), static_cast<size_t>(n));
        size_t end;
        while ((end = line.find("\r\n")) != std::string::npos) {
            std::string command = line.substr(0, end);
            line.erase(0, end + 2);
            // Only the first 8 characters are upper-cased and compared, so QUIT, EHLO and DATA
            // match as case-insensitive prefixes; HELO, MAIL FROM, RCPT TO and anything else get
            // 250 ok.
            std::string verb = command.substr(0, 8);
            for (char& c : verb)
                c = static_cast<char>(toupper(c));
            if (verb.rfind("QUIT", 0) == 0) {
                client.Send("221 bye\r\n");
                return;
            }
            if (verb.rfind("EHLO", 0) == 0) {
                client.Send(FTls && !client.Secure()
                                ? "250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-STARTTLS\r\n250 HELP\r\n"
                                : "250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 HELP\r\n");
                continue;
            }
            // STARTTLS without a certificate, or a second time, falls through to 250 ok.
            if (verb == "STARTTLS" && FTls && !client.Secure()) {
                client.Send("220 go ahead\r\n");
                line.clear();   // nothing sent before the handshake counts
                if (!client.StartTls(FTls))
                    return;
                continue;
            }
            if (verb.rfind("DATA", 0) == 0) {
                client.Send("354 go ahead\r\n");
                int64_t size = ReadData(client, buffer, line);
                if (size < 0)
                    return;
                // The size is stored before the 250 reply goes out.
                FLastSize = size;
                client.Send("250 accepted\r\n");
                continue;
            }
            client.Send("250 ok\r\n");
        }
    }
}
