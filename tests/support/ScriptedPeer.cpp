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
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Address;
}

sockaddr_in6 Loopback6()
{
    sockaddr_in6 Address{};
    Address.sin6_family = AF_INET6;
    Address.sin6_addr = in6addr_loopback;
    return Address;
}

uint16_t BoundPort(int Socket)
{
    sockaddr_storage Address{};
    socklen_t Size = sizeof Address;
    getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Size);
    return Address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(Address).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(Address).sin_port);
}

bool Bind(int Socket, TScriptedPeer::TLoopback Family)
{
    if (Family == TScriptedPeer::Ipv6) {
        const sockaddr_in6 Address = Loopback6();
        return bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0;
    }
    const sockaddr_in Address = Loopback(0);
    return bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0;
}

}  // namespace

TScriptedPeer::TScriptedPeer(TLoopback Address)
{
    FListener = socket(Address == Ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListener < 0 || !Bind(FListener, Address) || listen(FListener, 16) != 0 || pipe2(FStopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("scripted peer cannot listen");
    FPort = BoundPort(FListener);
    FThread = std::thread([this] { Run(); });
}

TScriptedPeer::~TScriptedPeer()
{
    const char Stop = 1;
    (void)!write(FStopPipe[1], &Stop, 1);
    FThread.join();
    close(FListener);
    close(FStopPipe[0]);
    close(FStopPipe[1]);
}

TScriptedPeer& TScriptedPeer::Add(TStep Step)
{
    std::lock_guard Guard(FLock);
    FScript.push_back(std::move(Step));
    return *this;
}

TScriptedPeer& TScriptedPeer::Send(std::string Bytes) { return Add({TStep::Send, std::move(Bytes)}); }
TScriptedPeer& TScriptedPeer::Pause(int Milliseconds) { return Add({TStep::Pause, {}, size_t(Milliseconds)}); }
TScriptedPeer& TScriptedPeer::ExpectLine() { return ExpectUntil("\n"); }
TScriptedPeer& TScriptedPeer::ExpectUntil(std::string Marker) { return Add({TStep::Until, std::move(Marker)}); }
TScriptedPeer& TScriptedPeer::ExpectBytes(size_t Count) { return Add({TStep::Bytes, {}, Count}); }
TScriptedPeer& TScriptedPeer::Close() { return Add({TStep::Close}); }
TScriptedPeer& TScriptedPeer::Reset() { return Add({TStep::Reset}); }
TScriptedPeer& TScriptedPeer::Discard() { return Add({TStep::Discard}); }

TScriptedPeer& TScriptedPeer::StartTls(const TTestCertificates::TPair& Certificate)
{
    TStep Step(TStep::Tls, Certificate.CertFile);
    Step.Key = Certificate.KeyFile;
    return Add(std::move(Step));
}

TScriptedPeer& TScriptedPeer::Answer(std::function<std::string(const std::string& Line)> Reply)
{
    return Add({TStep::Answer, {}, 0, std::move(Reply)});
}

std::string TScriptedPeer::Received() const
{
    std::lock_guard Guard(FLock);
    return FReceived;
}

uint64_t TScriptedPeer::Discarded() const
{
    std::lock_guard Guard(FLock);
    return FDiscarded;
}

int TScriptedPeer::Connections() const
{
    std::lock_guard Guard(FLock);
    return FConnections;
}

int TScriptedPeer::Finished() const
{
    std::lock_guard Guard(FLock);
    return FFinished;
}

int TScriptedPeer::TlsSessions() const
{
    std::lock_guard Guard(FLock);
    return FTlsSessions;
}

bool TScriptedPeer::WaitForReceived(size_t Bytes, int Milliseconds) const
{
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, std::chrono::milliseconds(Milliseconds),
                             [&] { return FReceived.size() >= Bytes; });
}

bool TScriptedPeer::WaitForFinished(int Count, int Milliseconds) const
{
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, std::chrono::milliseconds(Milliseconds), [&] { return FFinished >= Count; });
}

bool TScriptedPeer::WaitForDiscarded(uint64_t Bytes, int Milliseconds) const
{
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, std::chrono::milliseconds(Milliseconds), [&] { return FDiscarded >= Bytes; });
}

uint16_t TScriptedPeer::ClosedPort()
{
    const int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in Address = Loopback(0);
    bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
    const uint16_t Port = BoundPort(Socket);
    close(Socket);
    return Port;
}

bool TScriptedPeer::Wait(int Fd, int Milliseconds, short Events) const
{
    pollfd Fds[2] = {{Fd, Events, 0}, {FStopPipe[0], POLLIN, 0}};
    const int Ready = poll(Fds, 2, Milliseconds);
    return Ready > 0 && Fds[1].revents == 0;
}

bool TScriptedPeer::SendAll(int Connection, const std::string& Bytes)
{
    for (size_t Sent = 0; FTls && Sent < Bytes.size();) {
        const int Count = SSL_write(FTls, Bytes.data() + Sent, static_cast<int>(std::min<size_t>(Bytes.size() - Sent, 1 << 20)));
        if (Count > 0)
            Sent += size_t(Count);
        else if (!WaitForTls(Connection, Count))
            return false;
    }
    for (size_t Sent = 0; !FTls && Sent < Bytes.size();) {
        pollfd Fds[2] = {{Connection, POLLOUT, 0}, {FStopPipe[0], POLLIN, 0}};
        if (poll(Fds, 2, -1) <= 0 || Fds[1].revents != 0)
            return false;
        const ssize_t Count = send(Connection, Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (Count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        Sent += size_t(std::max<ssize_t>(Count, 0));
    }
    return true;
}

void TScriptedPeer::Run()
{
    while (Wait(FListener, -1)) {
        const int Connection = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (Connection < 0)
            continue;
        {
            std::lock_guard Guard(FLock);
            ++FConnections;
        }
        Serve(Connection);
        {
            std::lock_guard Guard(FLock);
            ++FFinished;
        }
        FChanged.notify_all();
    }
}

bool TScriptedPeer::WaitForTls(int Connection, int Result)
{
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
        const int Count = SSL_read(FTls, Buffer, static_cast<int>(Size));
        if (Count > 0)
            return Count;
        if (!WaitForTls(Connection, Count))
            return -1;
    }
}

bool TScriptedPeer::AcceptTls(int Connection, const std::string& CertFile, const std::string& KeyFile,
                              const std::string& Early)
{
    SSL_CTX* Context = SSL_CTX_new(TLS_server_method());
    if (Context == nullptr)
        return false;
    const bool Loaded = SSL_CTX_use_certificate_chain_file(Context, CertFile.c_str()) == 1
                        && SSL_CTX_use_PrivateKey_file(Context, KeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    FTls = Loaded ? SSL_new(Context) : nullptr;
    SSL_CTX_free(Context);   // the session keeps its own reference
    if (FTls == nullptr)
        return false;
    fcntl(Connection, F_SETFL, fcntl(Connection, F_GETFL) | O_NONBLOCK);
    // The client's first handshake bytes may have come in with the line read before.
    BIO* Reader = BIO_push(BIO_new(BIO_f_buffer()), BIO_new_socket(Connection, BIO_NOCLOSE));
    BIO_set_buffer_read_data(Reader, const_cast<char*>(Early.data()), static_cast<long>(Early.size()));
    SSL_set_bio(FTls, Reader, BIO_new_socket(Connection, BIO_NOCLOSE));
    for (;;) {
        const int Result = SSL_accept(FTls);
        if (Result == 1)
            break;
        if (!WaitForTls(Connection, Result)) {
            ERR_clear_error();
            return false;
        }
    }
    {
        std::lock_guard Guard(FLock);
        ++FTlsSessions;
    }
    FChanged.notify_all();
    return true;
}

void TScriptedPeer::EndTls()
{
    SSL_free(FTls);
    FTls = nullptr;
    ERR_clear_error();
}

bool TScriptedPeer::ReadSome(int Connection, std::string& Pending)
{
    char Buffer[65536];
    const long Count = Receive(Connection, Buffer, sizeof Buffer);
    if (Count <= 0)
        return false;
    Pending.append(Buffer, size_t(Count));
    {
        std::lock_guard Guard(FLock);
        FReceived.append(Buffer, size_t(Count));
    }
    FChanged.notify_all();
    return true;
}

void TScriptedPeer::Unrecord(size_t Count)
{
    std::lock_guard Guard(FLock);
    FReceived.resize(FReceived.size() - Count);
}

void TScriptedPeer::Serve(int Connection)
{
    std::vector<TStep> Script;
    {
        std::lock_guard Guard(FLock);
        Script = FScript;
    }
    std::string Pending;   // received and not yet consumed by a step
    bool Open = true;
    for (const TStep& Step : Script) {
        if (!Open)
            break;
        switch (Step.Kind) {
        case TStep::Send:
            Open = SendAll(Connection, Step.Data);
            break;
        case TStep::Pause:
            if (Wait(FStopPipe[0], int(Step.Count)))
                Open = false;   // stopping
            break;
        case TStep::Until: {
            size_t Found;
            while ((Found = Pending.find(Step.Data)) == std::string::npos && (Open = ReadSome(Connection, Pending))) {
            }
            if (Open)
                Pending.erase(0, Found + Step.Data.size());
            break;
        }
        case TStep::Bytes:
            while (Pending.size() < Step.Count && (Open = ReadSome(Connection, Pending))) {
            }
            if (Open)
                Pending.erase(0, Step.Count);
            break;
        case TStep::Answer:
            for (;;) {
                const size_t End = Pending.find('\n');
                if (End == std::string::npos) {
                    if (!(Open = ReadSome(Connection, Pending)))
                        break;
                    continue;
                }
                const std::string Reply = Step.Reply(Pending.substr(0, End + 1));
                Pending.erase(0, End + 1);
                if (!(Open = SendAll(Connection, Reply)))
                    break;
            }
            break;
        case TStep::Tls:
            // Unconsumed bytes are the start of the client's handshake, read along with the
            // line before it: they belong to TLS, not to the record of what was said.
            Unrecord(Pending.size());
            Open = AcceptTls(Connection, Step.Data, Step.Key, Pending);
            Pending.clear();
            break;
        case TStep::Close:
            if (FTls)
                SSL_shutdown(FTls);   // close_notify, best effort
            EndTls();
            close(Connection);
            return;
        case TStep::Reset: {
            EndTls();
            const linger Abortive{1, 0};
            setsockopt(Connection, SOL_SOCKET, SO_LINGER, &Abortive, sizeof Abortive);
            close(Connection);
            return;
        }
        case TStep::Discard: {
            std::vector<char> Buffer(1 << 20);
            long Count;
            while ((Count = Receive(Connection, Buffer.data(), Buffer.size())) > 0) {
                {
                    std::lock_guard Guard(FLock);
                    FDiscarded += uint64_t(Count);
                }
                FChanged.notify_all();
            }
            Open = false;
            break;
        }
        }
    }
    // The script is done: silent, reading on until the client closes.
    while (Open && ReadSome(Connection, Pending)) {
    }
    EndTls();
    close(Connection);
}
