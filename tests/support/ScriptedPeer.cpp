/*
 * Runs a scripted TCP peer on loopback for tests. The builder methods append steps to FScript
 * under FLock; a background thread accepts one connection at a time, copies the script and plays
 * it in Serve, reading into a pending buffer that the expect steps consume. FReceived, FDiscarded
 * and the counters are shared with the test thread under FLock, and every change is signalled on
 * FChanged for the WaitFor methods. The destructor writes a byte to a stop pipe that each poll
 * also watches, which makes blocking waits fail so the thread returns and can be joined. A TLS
 * step switches the connection to OpenSSL until the connection ends.
 */
#include "ScriptedPeer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in Loopback(uint16_t Port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The port stays zero from the value initialisation, so binding asks the kernel for a free one.
sockaddr_in6 Loopback6()
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return address;
}

// The family stored by getsockname decides which structure holds the port.
uint16_t BoundPort(int Socket)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &size);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

bool Bind(int Socket, TScriptedPeer::TLoopback Family)
{
    if (Family == TScriptedPeer::Ipv6) {
        const sockaddr_in6 address = Loopback6();
        return bind(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    const sockaddr_in address = Loopback(0);
    return bind(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

TScriptedPeer::TScriptedPeer(TLoopback Address)
{
    // Backlog 16; clients queue while the single thread serves one connection.
    FListener = socket(Address == Ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListener < 0 || !Bind(FListener, Address) || listen(FListener, 16) != 0 || pipe2(FStopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("scripted peer cannot listen");
    FPort = BoundPort(FListener);
    // Started last, because Run uses the listener and the stop pipe.
    FThread = std::thread([this] { Run(); });
}

TScriptedPeer::~TScriptedPeer()
{
    const char stop = 1;
    (void)!write(FStopPipe[1], &stop, 1);
    FThread.join();
    close(FListener);
    close(FStopPipe[0]);
    close(FStopPipe[1]);
}

TScriptedPeer& TScriptedPeer::Add(TStep Step)
{
    // Serve works on a copy taken when a connection starts, so steps added now apply from the next
    // connection on.
    std::lock_guard guard(FLock);
    FScript.push_back(std::move(Step));
    return *this;
}

TScriptedPeer& TScriptedPeer::Send(std::string Bytes) { return Add({TStep::Send, std::move(Bytes)}); }
// The pause length in milliseconds travels in the step's Count field.
TScriptedPeer& TScriptedPeer::Pause(int Milliseconds) { return Add({TStep::Pause, {}, size_t(Milliseconds)}); }
TScriptedPeer& TScriptedPeer::ExpectLine() { return ExpectUntil("\n"); }
TScriptedPeer& TScriptedPeer::ExpectUntil(std::string Marker) { return Add({TStep::Until, std::move(Marker)}); }
TScriptedPeer& TScriptedPeer::ExpectBytes(size_t Count) { return Add({TStep::Bytes, {}, Count}); }
TScriptedPeer& TScriptedPeer::Close() { return Add({TStep::Close}); }
TScriptedPeer& TScriptedPeer::Reset() { return Add({TStep::Reset}); }
TScriptedPeer& TScriptedPeer::Discard() { return Add({TStep::Discard}); }

TScriptedPeer& TScriptedPeer::StartTls(const TTestCertificates::TPair& Certificate)
{
    // Data carries the certificate chain file and Key the private key file, as AcceptTls expects.
    TStep step(TStep::Tls, Certificate.CertFile);
    step.Key = Certificate.KeyFile;
    return Add(std::move(step));
}

TScriptedPeer& TScriptedPeer::Answer(std::function<std::string(const std::string& Line)> Reply)
{
    return Add({TStep::Answer, {}, 0, std::move(Reply)});
}

std::string TScriptedPeer::Received() const
{
    std::lock_guard guard(FLock);
    return FReceived;
}

uint64_t TScriptedPeer::Discarded() const
{
    std::lock_guard guard(FLock);
    return FDiscarded;
}

int TScriptedPeer::Connections() const
{
    std::lock_guard guard(FLock);
    return FConnections;
}

int TScriptedPeer::Finished() const
{
    std::lock_guard guard(FLock);
    return FFinished;
}

int TScriptedPeer::TlsSessions() const
{
    std::lock_guard guard(FLock);
    return FTlsSessions;
}

bool TScriptedPeer::WaitForReceived(size_t Bytes, int Milliseconds) const
{
    std::unique_lock guard(FLock);
    // With a predicate, wait_for returns the predicate's value, so false means the timeout passed
    // with fewer bytes received.
    return FChanged.wait_for(guard, std::chrono::milliseconds(Milliseconds),
                             [&] { return FReceived.size() >= Bytes; });
}

bool TScriptedPeer::WaitForFinished(int Count, int Milliseconds) const
{
    std::unique_lock guard(FLock);
    return FChanged.wait_for(guard, std::chrono::milliseconds(Milliseconds), [&] { return FFinished >= Count; });
}

bool TScriptedPeer::WaitForDiscarded(uint64_t Bytes, int Milliseconds) const
{
    std::unique_lock guard(FLock);
    return FChanged.wait_for(guard, std::chrono::milliseconds(Milliseconds), [&] { return FDiscarded >= Bytes; });
}

uint16_t TScriptedPeer::ClosedPort()
{
    // Binds port 0 and closes without listening, giving a port that was free a moment ago and has
    // no listener.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(0);
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const uint16_t port = BoundPort(fd);
    close(fd);
    return port;
}

bool TScriptedPeer::Wait(int Fd, int Milliseconds, short Events) const
{
    pollfd fds[2] = {{Fd, Events, 0}, {FStopPipe[0], POLLIN, 0}};
    const int ready = poll(fds, 2, Milliseconds);
    // True only when Fd is ready and the stop pipe is not; once the stop byte is written every
    // call returns false, and a timeout returns false too.
    return ready > 0 && fds[1].revents == 0;
}

bool TScriptedPeer::SendAll(int Connection, const std::string& Bytes)
{
    // Writes at most 1 MiB per call so the length fits in an int; on WANT_READ or WANT_WRITE it
    // waits on the socket and retries, and only one of the two loops runs, chosen by FTls.
    for (size_t sent = 0; FTls && sent < Bytes.size();) {
        const int count = SSL_write(FTls, Bytes.data() + sent, static_cast<int>(std::min<size_t>(Bytes.size() - sent, 1 << 20)));
        if (count > 0)
            sent += size_t(count);
        else if (!WaitForTls(Connection, count))
            return false;
    }
    for (size_t sent = 0; !FTls && sent < Bytes.size();) {
        pollfd fds[2] = {{Connection, POLLOUT, 0}, {FStopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0)
            return false;
        // MSG_NOSIGNAL makes a closed peer an error instead of SIGPIPE; EAGAIN or EINTR counts as
        // zero bytes and the loop polls again.
        const ssize_t count = send(Connection, Bytes.data() + sent, Bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        sent += size_t(std::max<ssize_t>(count, 0));
    }
    return true;
}

void TScriptedPeer::Run()
{
    // Ends when the stop pipe becomes readable; a failed accept is skipped.
    while (Wait(FListener, -1)) {
        const int connection = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        {
            std::lock_guard guard(FLock);
            ++FConnections;
        }
        // FConnections counts from before Serve and FFinished from after it, so a test can wait
        // for a connection to be fully played out.
        Serve(connection);
        {
            std::lock_guard guard(FLock);
            ++FFinished;
        }
        FChanged.notify_all();
    }
}

bool TScriptedPeer::WaitForTls(int Connection, int Result)
{
    // Maps OpenSSL's request to the poll direction; any other error, including a closed
    // connection, ends the operation.
    switch (SSL_get_error(FTls, Result)) {
    case SSL_ERROR_WANT_READ:
        return Wait(Connection, -1);
    case SSL_ERROR_WANT_WRITE:
        return Wait(Connection, -1, POLLOUT);
    default:
        return false;
    }
}

long TScriptedPeer::Receive(int Connection, char* Buffer, size_t Size)
{
    if (!FTls)
        return Wait(Connection, -1) ? long(recv(Connection, Buffer, Size, 0)) : -1;
    for (;;) {
        const int count = SSL_read(FTls, Buffer, static_cast<int>(Size));
        if (count > 0)
            return count;
        if (!WaitForTls(Connection, count))
            return -1;
    }
}

bool TScriptedPeer::AcceptTls(int Connection, const std::string& CertFile, const std::string& KeyFile,
                              const std::string& Early)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr)
        return false;
    const bool loaded = SSL_CTX_use_certificate_chain_file(context, CertFile.c_str()) == 1
                        && SSL_CTX_use_PrivateKey_file(context, KeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    FTls = loaded ? SSL_new(context) : nullptr;
    SSL_CTX_free(context);   // the session keeps its own reference
    if (FTls == nullptr)
        return false;
    // Non-blocking, so SSL calls return WANT_READ or WANT_WRITE instead of blocking, and
    // WaitForTls can watch the stop pipe meanwhile.
    fcntl(Connection, F_SETFL, fcntl(Connection, F_GETFL) | O_NONBLOCK);
    // The client's first handshake bytes may have come in with the line read before.
    BIO* reader = BIO_push(BIO_new(BIO_f_buffer()), BIO_new_socket(Connection, BIO_NOCLOSE));
    // The buffer BIO hands out the early bytes before reading the socket; writes go through a
    // second socket BIO, and SSL_set_bio gives both BIOs to the session.
    BIO_set_buffer_read_data(reader, const_cast<char*>(Early.data()), static_cast<long>(Early.size()));
    SSL_set_bio(FTls, reader, BIO_new_socket(Connection, BIO_NOCLOSE));
    for (;;) {
        const int result = SSL_accept(FTls);
        if (result == 1)
            break;
        if (!WaitForTls(Connection, result)) {
            // Clears the thread's OpenSSL error queue so this failure does not show up in later
            // calls.
            ERR_clear_error();
            return false;
        }
    }
    {
        std::lock_guard guard(FLock);
        ++FTlsSessions;
    }
    FChanged.notify_all();
    return true;
}

void TScriptedPeer::EndTls()
{
    // SSL_free accepts null, so this is also called when no TLS was started; the BIO_NOCLOSE BIOs
    // leave the socket open.
    SSL_free(FTls);
    FTls = nullptr;
    ERR_clear_error();
}

bool TScriptedPeer::ReadSome(int Connection, std::string& Pending)
{
    char buffer[65536];
    const long count = Receive(Connection, buffer, sizeof buffer);
    if (count <= 0)
        return false;
    // Bytes go both to pending, which the steps consume, and to FReceived, the record the test
    // reads.
    Pending.append(buffer, size_t(count));
    {
        std::lock_guard guard(FLock);
        FReceived.append(buffer, size_t(count));
    }
    FChanged.notify_all();
    return true;
}

void TScriptedPeer::Unrecord(size_t Count)
{
    std::lock_guard guard(FLock);
    // Count must not exceed the recorded size; the TLS step passes pending's size, and every byte
    // in pending was also appended to FReceived.
    FReceived.resize(FReceived.size() - Count);
}

void TScriptedPeer::Serve(int Connection)
{
    std::vector<TStep> script;
    {
        std::lock_guard guard(FLock);
        script = FScript;
    }
    // Survives from step to step, so bytes read beyond one step's need stay for the next.
    std::string pending;   // received and not yet consumed by a step
    bool open = true;
    for (const TStep& step : script) {
        if (!open)
            break;
        switch (step.Kind) {
        case TStep::Send:
            open = SendAll(Connection, step.Data);
            break;
        case TStep::Pause:
            // The poll on the stop pipe serves as the sleep, so the destructor's stop byte cuts a
            // pause short.
            if (Wait(FStopPipe[0], int(step.Count)))
                open = false;   // stopping
            break;
        case TStep::Until: {
            size_t found;
            // Reads until the marker appears, then consumes through it: with "EHLO x\r\nQUIT"
            // pending and marker "\n", "QUIT" is left.
            while ((found = pending.find(step.Data)) == std::string::npos && (open = ReadSome(Connection, pending))) {
            }
            if (open)
                pending.erase(0, found + step.Data.size());
            break;
        }
        case TStep::Bytes:
            while (pending.size() < step.Count && (open = ReadSome(Connection, pending))) {
            }
            if (open)
                pending.erase(0, step.Count);
            break;
        case TStep::Answer:
            // Answers each complete line, newline included, with Reply's result and leaves the
            // loop only when reading or sending fails, so steps after Answer never run.
            for (;;) {
                const size_t end = pending.find('\n');
                if (end == std::string::npos) {
                    if (!(open = ReadSome(Connection, pending)))
                        break;
                    continue;
                }
                const std::string reply = step.Reply(pending.substr(0, end + 1));
                pending.erase(0, end + 1);
                if (!(open = SendAll(Connection, reply)))
                    break;
            }
            break;
        case TStep::Tls:
            // Unconsumed bytes are the start of the client's handshake, read along with the
            // line before it: they belong to TLS, not to the record of what was said.
            Unrecord(pending.size());
            // AcceptTls leaves FTls set even on a failed handshake; EndTls frees it when the
            // connection ends.
            open = AcceptTls(Connection, step.Data, step.Key, pending);
            pending.clear();
            break;
        case TStep::Close:
            if (FTls)
                SSL_shutdown(FTls);   // close_notify, best effort
            EndTls();
            close(Connection);
            return;
        case TStep::Reset: {
            EndTls();
            // A linger time of zero makes close reset the connection instead of ending it in
            // order.
            const linger abortive{1, 0};
            setsockopt(Connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            close(Connection);
            return;
        }
        case TStep::Discard: {
            // Reads until the connection ends and only counts the bytes; nothing goes into
            // FReceived or pending.
            std::vector<char> buffer(1 << 20);
            long count;
            while ((count = Receive(Connection, buffer.data(), buffer.size())) > 0) {
                {
                    std::lock_guard guard(FLock);
                    FDiscarded += uint64_t(count);
                }
                FChanged.notify_all();
            }
            open = false;
            break;
        }
        }
    }
    // The script is done: silent, reading on until the client closes.
    while (open && ReadSome(Connection, pending)) {
    }
    // Frees a TLS session still active when the script ran out or a step failed.
    EndTls();
    close(Connection);
}
