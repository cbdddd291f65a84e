/*
 * Provides WinSock-style socket calls on top of POSIX sockets, with Qt socket notifiers in place
 * of window notifications. WSAAsyncSelect makes a socket non-blocking and registers a
 * TSocketNotice, which turns readiness into FD_ACCEPT, FD_READ, FD_CLOSE and FD_CONNECT messages
 * posted to the window. The socket calls look that notice up to rearm its reader, report a connect
 * outcome or hand back an error it took. Failures set a per-thread last error, with errno values
 * translated through ErrnoTable. Host lookups run through QHostInfo and answer by a posted message
 * unless cancelled or the window is gone.
 */
#include "platform/WinSock.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace WinSock {
namespace {

// thread_local, so a failure on one thread never overwrites the error another thread is about to
// read.
thread_local int LastError = 0;
// Counts WSAStartup calls not yet matched by WSACleanup; socket refuses to create anything while
// it is zero.
int Startups = 0;

// Records Error for WSAGetLastError and returns SOCKET_ERROR, so a caller can fail in one return
// statement.
int Fail(int Error)
{
    LastError = Error;
    return SOCKET_ERROR;
}

// Must run straight after the failing system call, before anything else can change errno.
int FailErrno()
{
    return Fail(ErrnoToWinSock(errno));
}

// One registered socket: turns readiness into posted notification messages.
class TSocketNotice {
public:
    TSocketNotice(TSocket ASocket, HWND AWindow, unsigned AMsg, uint32_t AMask)
        : Socket(ASocket), Window(AWindow), Msg(AMsg), Mask(AMask),
          Reader(ASocket, QSocketNotifier::Read), Writer(ASocket, QSocketNotifier::Write)
    {
        // Both notifiers start off: a fresh socket has nothing to report until it connects, and
        // the writer is enabled only for a pending connect or by WakeWhenWritable.
        Reader.setEnabled(false);
        Writer.setEnabled(false);
        // The lambdas capture this, so the notice must stay where it is built; it lives behind a
        // unique_ptr in the Notices table, and its notifiers are destroyed with it.
        QObject::connect(&Reader, &QSocketNotifier::activated, [this] { ReadReady(); });
        QObject::connect(&Writer, &QSocketNotifier::activated, [this] { WriteReady(); });
        // A socket that is already connected or listening reads at once.
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        // getpeername succeeds only on a connected socket; the result also feeds send's EPIPE
        // check through EverConnected.
        WasConnected = getpeername(Socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0;
        if ((getsockopt(Socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) || WasConnected)
            StartReading();
    }

    void StartReading()
    {
        // Reading is never cleared again, so from here on Rearm may re-enable the reader after
        // each recv or accept.
        Reading = true;
        Reader.setEnabled(true);
    }

    // Any recv (peek or not) or accept allows the next read notice.
    void Rearm()
    {
        // Once a close or error was seen the reader stays off, so further recv calls bring no more
        // read notices.
        if (Reading && !Closed)
            Reader.setEnabled(true);
    }

    void ConnectStarted()
    {
        // The writer fires when the non-blocking connect ends, either way; WriteReady then reads
        // SO_ERROR.
        ConnectPending = true;
        Writer.setEnabled(true);
    }

    void ConnectFinished(int Error)
    {
        // Error is a WinSock number or 0; on success reading starts and the socket counts as
        // connected from then on.
        ConnectPending = false;
        if (Error == 0) {
            WasConnected = true;
            StartReading();
        }
        Post(FD_CONNECT, static_cast<uint16_t>(Error));
    }

    void WakeWhenWritable() { Writer.setEnabled(true); }

    // Whether the socket ever had a connection (a reset one had, a fresh one not).
    bool EverConnected() const { return WasConnected; }

    // The error the notifier took from the socket, handed out once.
    int TakePendingError() { return std::exchange(PendingError, 0); }

private:
    void Post(uint16_t Event, uint16_t Error)
    {
        // Events outside Mask, or a window already destroyed (the QPointer reads null), post
        // nothing. The message is tied to Token, so one still queued when this registration ends
        // is dropped on arrival.
        if ((Mask & Event) && Window)
            PostMessageFrom(Token, Window, Msg, static_cast<uintptr_t>(Socket),
                            static_cast<intptr_t>(MAKELONG(Event, Error)));
    }

    void ReadReady()
    {
        // Read readiness stays on until the data is consumed, so the reader is switched off here
        // and turned back on by the program's recv or accept through Rearm: one FD_READ per round,
        // not one per loop pass.
        Reader.setEnabled(false);
        int listening = 0;
        socklen_t size = sizeof listening;
        // A listening socket's readiness means a pending connection, so it gets FD_ACCEPT and no
        // peek.
        if (getsockopt(Socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
            Post(FD_ACCEPT, 0);
            return;
        }
        char byte;
        // A one-byte peek tells data from end of stream without taking anything the program will
        // recv.
        const ssize_t count = ::recv(Socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (count > 0) {
            Post(FD_READ, 0);
        } else if (count == 0) {
            Closed = true;
            Post(FD_CLOSE, 0);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            // Readiness with nothing to read: wait for the next one without posting.
            Reader.setEnabled(true);
        } else {
            // The socket reports its error once; keep it for the program's next call.
            PendingError = errno;
            Closed = true;
            Post(FD_CLOSE, static_cast<uint16_t>(ErrnoToWinSock(errno)));
        }
    }

    void WriteReady()
    {
        Writer.setEnabled(false);
        if (!ConnectPending)
            return;   // a wake-up for a waiting sender: the activation itself was the point
        int error = 0;
        socklen_t size = sizeof error;
        // SO_ERROR holds the outcome of the non-blocking connect; if getsockopt itself fails, its
        // errno stands in as the outcome.
        if (getsockopt(Socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        ConnectFinished(error == 0 ? 0 : ErrnoToWinSock(error));
    }

    TSocket Socket;
    std::shared_ptr<const int> Token = std::make_shared<const int>(0);   // ends with the registration
    QPointer<TMessageWindow> Window;
    unsigned Msg;
    uint32_t Mask;
    QSocketNotifier Reader;
    QSocketNotifier Writer;
    bool Reading = false;
    bool Closed = false;
    bool ConnectPending = false;
    bool WasConnected = false;
    // A raw errno, translated only when send or recv hands it out.
    int PendingError = 0;
};

std::unordered_map<TSocket, std::unique_ptr<TSocketNotice>>& Notices()
{
    // One notice per socket; erasing or replacing an entry destroys its notifiers.
    static std::unordered_map<TSocket, std::unique_ptr<TSocketNotice>> table;
    return table;
}

// Lookups still allowed to answer, by task handle.
std::unordered_map<uintptr_t, std::shared_ptr<const int>>& Lookups()
{
    static std::unordered_map<uintptr_t, std::shared_ptr<const int>> table;
    return table;
}

TSocketNotice* NoticeOf(TSocket Socket)
{
    // Null for a socket never passed to WSAAsyncSelect or already closed; callers then skip the
    // notification steps.
    auto found = Notices().find(Socket);
    return found == Notices().end() ? nullptr : found->second.get();
}

struct TErrnoRow {
    int Errno;
    int WinSockError;
};

// errno to WinSock error numbers. EPIPE is what a send meets on a connection the peer
// reset; a WinSock program sees that as a reset too.
constexpr TErrnoRow ErrnoTable[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},         {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},          {ENFILE, 10024},         {EWOULDBLOCK, 10035},
    {EAGAIN, 10035},       {EINPROGRESS, 10035},     {EALREADY, 10037},       {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},     {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},  {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049},  {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},   {ECONNRESET, 10054},
    {EPIPE, 10054},        {ENOBUFS, 10055},         {ENOMEM, 10055},         {EISCONN, 10056},
    {ENOTCONN, 10057},     {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},   {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {ELOOP, 10062},           {ENAMETOOLONG, 10063},   {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},       {EUSERS, 10068},         {EDQUOT, 10069},
    {ESTALE, 10070},       {EREMOTE, 10071},
};

}  // namespace

int ErrnoToWinSock(int Errno)
{
    // Linear search, first match wins; an errno missing from the table becomes WSASYSCALLFAILURE.
    for (const TErrnoRow& row : ErrnoTable)
        if (row.Errno == Errno)
            return row.WinSockError;
    return WSASYSCALLFAILURE;
}

int WSAGetLastError()
{
    return LastError;
}

void WSASetLastError(int Error)
{
    LastError = Error;
}

int WSAStartup(uint16_t VersionRequested, WSADATA& Data)
{
    // Always succeeds and echoes the requested version into wVersion.
    Data = WSADATA{};
    Data.wVersion = VersionRequested;
    Data.wHighVersion = 0x0101;
    std::strcpy(Data.szDescription, "POSIX sockets with Qt notifications");
    std::strcpy(Data.szSystemStatus, "Running");
    rlimit files{};
    // If getrlimit fails, files stays zeroed and iMaxSockets reads 0; a larger soft limit is
    // capped to fit the 16-bit field.
    getrlimit(RLIMIT_NOFILE, &files);
    Data.iMaxSockets = static_cast<uint16_t>(files.rlim_cur > 65535 ? 65535 : files.rlim_cur);
    Data.iMaxUdpDg = 65507;
    ++Startups;
    return 0;
}

int WSACleanup()
{
    // A cleanup without a matching startup fails with 10093 and leaves the count at zero.
    if (Startups == 0)
        return Fail(10093);
    --Startups;
    return 0;
}

int StartupCount()
{
    return Startups;
}

TSocket socket(int Family, int Type, int Protocol)
{
    if (Startups == 0) {
        Fail(10093);
        return INVALID_SOCKET;
    }
    // WinSock family and type constants are mapped to native ones; any other value passes through
    // unchanged.
    const int native = Family == WINSOCK_AF_INET ? AF_INET : Family == WINSOCK_AF_INET6 ? AF_INET6 : Family;
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    const TSocket handle = ::socket(native,
                                    (Type == WINSOCK_SOCK_STREAM ? SOCK_STREAM : Type) | SOCK_CLOEXEC, Protocol);
    if (handle < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    // Every command line is awaited by the other side: send it at once instead of
    // holding it back until the previous segment is acknowledged.
    if (Type == WINSOCK_SOCK_STREAM) {
        const int on = 1;
        setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return handle;
}

int SetLinger(TSocket Socket, uint16_t Seconds)
{
    // Lingering on with Seconds as the timeout: close then waits up to that long for unsent data,
    // and with 0 it resets the connection at once.
    const linger value{1, Seconds};
    return setsockopt(Socket, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0 ? 0 : FailErrno();
}

int WSAAsyncSelect(TSocket Socket, HWND Window, unsigned Msg, uint32_t Mask)
{
    const int flags = fcntl(Socket, F_GETFL);
    // Non-blocking mode makes connect answer EINPROGRESS, which ConnectTo turns into a later
    // FD_CONNECT.
    if (flags < 0 || fcntl(Socket, F_SETFL, flags | O_NONBLOCK) < 0)
        return FailErrno();
    // The old notice goes first, so its notifiers are gone before new ones watch the same
    // descriptor; a repeated call therefore starts the reading and connect state afresh.
    Notices().erase(Socket);
    Notices().emplace(Socket, std::make_unique<TSocketNotice>(Socket, Window, Msg, Mask));
    return 0;
}

uint32_t inet_addr(const char* Text)
{
    return ::inet_addr(Text);
}

uintptr_t WSAAsyncGetHostAddresses(HWND Window, unsigned Msg, const char* Name, std::vector<THostAddress>& Addresses)
{
    // Handles start at 1 and only grow, so 0 never names a task.
    static uintptr_t tasks = 0;
    const uintptr_t task = ++tasks;
    // The table holds the only strong reference: WSACancelAsyncRequest erasing it expires alive,
    // and the callback then does nothing.
    std::weak_ptr<const int> alive = Lookups().emplace(task, std::make_shared<const int>(0)).first->second;
    // The answer comes through the application object; a window gone by then gets nothing.
    const QPointer<TMessageWindow> target(Window);
    // The callback writes through this pointer, so the caller's vector must outlive the request
    // unless it is cancelled or the window is destroyed first.
    std::vector<THostAddress>* const list = &Addresses;
    QHostInfo::lookupHost(QString::fromLatin1(Name), QCoreApplication::instance(), [=](const QHostInfo& Info) {
        // A destroyed window gets no answer, and the task's entry is dropped here.
        if (!target) {
            Lookups().erase(task);
            return;
        }
        if (alive.expired())
            return;
        // No addresses gives WSANO_DATA, an unknown host WSAHOST_NOT_FOUND and any other lookup
        // error WSATRY_AGAIN; a non-empty list clears the error.
        uint16_t error = WSANO_DATA;
        if (Info.error() == QHostInfo::HostNotFound)
            error = WSAHOST_NOT_FOUND;
        else if (Info.error() != QHostInfo::NoError)
            error = WSATRY_AGAIN;
        list->clear();
        for (const QHostAddress& address : Info.error() == QHostInfo::NoError ? Info.addresses() : QList<QHostAddress>()) {
            THostAddress entry;
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                const uint32_t value = htonl(address.toIPv4Address());
                std::memcpy(entry.Bytes, &value, 4);
            } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
                entry.Family = WINSOCK_AF_INET6;
                const Q_IPV6ADDR value = address.toIPv6Address();
                std::memcpy(entry.Bytes, value.c, 16);
            } else {
                continue;
            }
            list->push_back(entry);
        }
        if (!list->empty())
            error = 0;
        // The task handle rides in WParam and the error in the high word of LParam; tied to alive,
        // the message is still dropped on arrival if the task is cancelled after posting.
        PostMessageFrom(alive, target, Msg, task, static_cast<intptr_t>(MAKELONG(0, error)));
    });
    return task;
}

int WSACancelAsyncRequest(uintptr_t Task)
{
    // An unknown handle fails with 10022 and sets no other state.
    return Lookups().erase(Task) == 1 ? 0 : Fail(10022);
}

namespace {

int ConnectTo(TSocket Socket, const sockaddr* Target, socklen_t Size)
{
    TSocketNotice* notice = NoticeOf(Socket);
    // Immediate success reports FD_CONNECT at once, just as a delayed success would.
    if (::connect(Socket, Target, Size) == 0) {
        if (notice)
            notice->ConnectFinished(0);
        return 0;
    }
    // Saved before any other call can change errno.
    const int error = errno;
    if (notice && error == EINPROGRESS) {
        notice->ConnectStarted();
        // The caller sees WSAEWOULDBLOCK and waits for FD_CONNECT, which the writer notifier will
        // bring.
        return Fail(WSAEWOULDBLOCK);
    }
    // On a registered socket a refusal found at once still arrives as the connect
    // notification, the way it does when the answer takes a while.
    if (notice && (error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == ETIMEDOUT)) {
        notice->ConnectFinished(ErrnoToWinSock(error));
        return Fail(WSAEWOULDBLOCK);
    }
    // An unregistered socket, or any other error, gets the failure straight back.
    return Fail(ErrnoToWinSock(error));
}

}  // namespace

int connect(TSocket Socket, const SOCKADDR_IN& Address)
{
    sockaddr_in target{};
    target.sin_family = Address.sin_family == WINSOCK_AF_INET ? AF_INET : Address.sin_family;
    // Port and address are copied without byte swapping, so the caller must give them in network
    // order.
    target.sin_port = Address.sin_port;
    target.sin_addr.s_addr = Address.sin_addr;
    return ConnectTo(Socket, reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

int connect(TSocket Socket, const SOCKADDR_IN6& Address)
{
    sockaddr_in6 target{};
    target.sin6_family = Address.sin6_family == WINSOCK_AF_INET6 ? AF_INET6 : Address.sin6_family;
    target.sin6_port = Address.sin6_port;
    target.sin6_flowinfo = Address.sin6_flowinfo;
    std::memcpy(&target.sin6_addr, Address.sin6_addr, 16);
    target.sin6_scope_id = Address.sin6_scope_id;
    return ConnectTo(Socket, reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

// An error the notifier took from the socket, as the result of the program's call.
static int PendingErrorOf(TSocket Socket)
{
    TSocketNotice* notice = NoticeOf(Socket);
    return notice ? notice->TakePendingError() : 0;
}

int send(TSocket Socket, const char* Buffer, int Length)
{
    // An error kept by ReadReady is reported once, by the next send or recv, before any new I/O is
    // tried.
    if (const int error = PendingErrorOf(Socket))
        return Fail(ErrnoToWinSock(error));
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE; MSG_DONTWAIT keeps the call from blocking even on a socket never made non-blocking.
    const ssize_t count = ::send(Socket, Buffer, static_cast<size_t>(Length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0)
        return static_cast<int>(count);
    const int error = errno;
    // POSIX answers EPIPE on a socket that never connected too; WinSock calls that not connected.
    if (error == EPIPE) {
        const TSocketNotice* notice = NoticeOf(Socket);
        if (notice && !notice->EverConnected())
            return Fail(WSAENOTCONN);
    }
    return Fail(ErrnoToWinSock(error));
}

int recv(TSocket Socket, char* Buffer, int Length, int Flags)
{
    if (const int error = PendingErrorOf(Socket))
        return Fail(ErrnoToWinSock(error));
    // Only the peek bit of Flags is honoured; any other bit is ignored.
    const ssize_t count = ::recv(Socket, Buffer, static_cast<size_t>(Length),
                                 MSG_DONTWAIT | ((Flags & MSG_PEEK_FLAG) ? MSG_PEEK : 0));
    // Saved before Rearm runs, so the reported error is the one recv left.
    const int error = errno;
    // Rearm follows every recv, failed or not, so the next readable data brings another FD_READ.
    if (TSocketNotice* notice = NoticeOf(Socket))
        notice->Rearm();
    return count < 0 ? Fail(ErrnoToWinSock(error)) : static_cast<int>(count);
}

TSocket accept(TSocket Socket, SOCKADDR_IN& Address)
{
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // The accepted socket is not registered; it gets notifications only after its own
    // WSAAsyncSelect.
    const TSocket accepted = ::accept4(Socket, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    const int error = errno;
    // The listening socket is rearmed even when accept fails, so further pending connections still
    // bring FD_ACCEPT.
    if (TSocketNotice* notice = NoticeOf(Socket))
        notice->Rearm();
    if (accepted < 0) {
        Fail(ErrnoToWinSock(error));
        return INVALID_SOCKET;
    }
    Address.sin_family = WINSOCK_AF_INET;
    // Port and address are handed back in network order, as the kernel gave them.
    Address.sin_port = peer.sin_port;
    Address.sin_addr = peer.sin_addr.s_addr;
    return accepted;
}

int closesocket(TSocket Socket)
{
    Notices().erase(Socket);   // notifiers go before their descriptor
    return ::close(Socket) == 0 ? 0 : FailErrno();
}

void WakeWhenWritable(TSocket Socket)
{
    // A socket without a notice is left alone.
    if (TSocketNotice* notice = NoticeOf(Socket))
        notice->WakeWhenWritable();
}

}  // namespace WinSock
