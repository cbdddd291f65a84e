/*
 * Runs a TCP client socket through window messages. Socket notifications and asynchronous host
 * lookups reach a hidden message window, whose handler sets flags (Connected, WaitDone, Succeeded,
 * PeerCloseError). The blocking calls poll those flags while pumping messages. A TThreadTimer on
 * its own window enforces TimeOut: TTimeLimit arms it for the outermost operation only, and on
 * expiry TimerTriggered sets TimedOut and Canceled so the waits end and throw. Connect resolves
 * Host and tries each address in turn; Receive and Transmit go through the TLS session whenever
 * StartTLS has installed one. WinsockUsers pairs WSAStartup with WSACleanup across all instances.
 */
#include "sock/Psock.h"

#include "platform/EventPump.h"
#include "sock/TlsSession.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

// Counts the TPowersock instances sharing one Winsock startup: the first calls WSAStartup, and the
// last one destroyed calls WSACleanup.
int32_t WinsockUsers = 0;

// Maps Winsock error numbers to text for LookupErrorMessage. A number not listed here gets the
// "Unknown Error" text.
const TSocketError SocketErrorTable[50] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Wrong protocol type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection or reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to Host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Incompatible version of WINSOCK.DLL"},
    {10093, "Successful WSAStartup not yet performed"},
    {11001, "Host not found"},
    {11002, "Non-Authoritative Host not found"},
    {11003, "Non-Recoverable error: FORMERR, REFUSED, NOTIMP"},
    {11004, "Valid name, no data record of requested type"},
};

namespace {

// Caps the length of a line, of a host name and of each stream read into IoBuffer.
constexpr int MaxChunk = 65536;
// Lines are peeked a little at a time: a burst of many short reply lines must not cost
// a copy of all that is queued for each line.
constexpr int PeekChunk = 4096;
const char* const LineTooLong = "The server sent a line longer than 65536 bytes";

intptr_t PsockWindowProc(HWND Window, unsigned Msg, uintptr_t WParam, intptr_t LParam)
{
    auto* owner = static_cast<TPowersock*>(Window->Owner);
    // Owner is set by AllocateWindow. Messages numbered below WM_SOCKET_EVENT get default
    // handling, and the rest go to the component.
    if (owner == nullptr || Msg < WM_SOCKET_EVENT)
        return DefWindowProc(Window, Msg, WParam, LParam);
    owner->HandleSocketMessage(Msg, WParam, LParam);
    return 0;
}

intptr_t TimerWindowProc(HWND Window, unsigned Msg, uintptr_t WParam, intptr_t LParam)
{
    auto* owner = static_cast<TThreadTimer*>(Window->Owner);
    if (owner == nullptr)
        return DefWindowProc(Window, Msg, WParam, LParam);
    if (Msg == WM_ACTIVATEAPP)
        return 0;
    return owner->HandleTimerMessage(Msg, WParam, LParam);
}

std::unique_ptr<TMessageWindow> AllocateWindow(const char* ClassName, TWindowProc Proc, void* Owner)
{
    auto window = std::make_unique<TMessageWindow>(ClassName, Proc);
    // The window procedures recover their object through this pointer.
    window->Owner = Owner;
    return window;
}

}  // namespace

// ---------------------------------------------------------------- TThreadTimer

TThreadTimer::TThreadTimer() : FWindowHandle(AllocateWindow("TmrWindowClass", TimerWindowProc, this)) {}

TThreadTimer::~TThreadTimer()
{
    // Disabling and then updating kills timer 1, so no WM_TIMER reaches an object being torn down.
    BeginDestroy();
    FEnabled = false;
    UpdateTimer();
}

void TThreadTimer::SetEnabled(bool Value)
{
    // An unchanged value returns early, so a running countdown is not restarted.
    if (Value == FEnabled)
        return;
    FEnabled = Value;
    UpdateTimer();
}

void TThreadTimer::SetInterval(uint32_t Value)
{
    if (Value == FInterval)
        return;
    FInterval = Value;
    UpdateTimer();
}

void TThreadTimer::SetOnTimer(TNotifyEvent Value)
{
    FOnTimer = std::move(Value);
    UpdateTimer();
}

void TThreadTimer::UpdateTimer()
{
    // Timer 1 is always killed first, then rearmed only with a nonzero interval, Enabled set and a
    // handler present. Any change therefore restarts the countdown from zero, and a refused
    // SetTimer throws "No Timer".
    FWindowHandle->KillTimer(1);
    if (FInterval != 0 && FEnabled && FOnTimer && !FWindowHandle->SetTimer(1, FInterval))
        throw Exception("No Timer");
}

void TThreadTimer::FireTimer()
{
    if (!FOnTimer)
        return;
    const TNotifyEvent handler = FOnTimer;   // the handler may replace itself
    handler(this);
}

intptr_t TThreadTimer::HandleTimerMessage(unsigned Msg, uintptr_t WParam, intptr_t LParam)
{
    if (Msg != WM_TIMER)
        return DefWindowProc(FWindowHandle.get(), Msg, WParam, LParam);
    // Handler exceptions go to ApplicationHandleException instead of unwinding through the window
    // procedure.
    try {
        FireTimer();
    } catch (const std::exception& e) {
        ApplicationHandleException(e);
    }
    return 0;
}

// ---------------------------------------------------------------- TPowersock: life

TPowersock::TPowersock()
{
    ReportStatus(8, "Create");
    // The window must exist before InitializeWinsock, because WSAAsyncSelect posts the socket's
    // events to it.
    FWindowHandle = AllocateWindow("PsockWindowClass", PsockWindowProc, this);
    TimeoutTimer = std::make_unique<TThreadTimer>();
    TimeoutTimer->SetEnabled(false);
    TimeoutTimer->SetOnTimer([this](TObject* Sender) { TimerTriggered(Sender); });
    InitializeWinsock();
}

TPowersock::~TPowersock()
{
    BeginDestroy();
    ReportStatus(8, "Destroy");
    // These set Canceled, so a wait loop still running on this object ends.
    TPowersock::Abort();
    Cancel();
    TimeoutTimer.reset();
    FWindowHandle.reset();   // a pending lookup answers nobody now
    // Set before CloseSocket so that it opens no replacement socket.
    BeingDestroyed = true;
    try {
        CloseSocket();
    } catch (const Exception&) {
        // A failed close has nobody left to tell; the handle goes with the component.
    }
    // Pairs with the increment in InitializeWinsock.
    if (--WinsockUsers == 0)
        WinSock::WSACleanup();
}

void TPowersock::InitializeWinsock()
{
    ReportStatus(8, "Initializing Winsock");
    // The count goes up before the try, so the decrement in the catch balances it on failure.
    ++WinsockUsers;
    try {
        if (WinsockUsers == 1) {
            WinSock::WSAStartup(0x0101, WSAData);
            // The high byte is shown first, so a version word of 0x0101 reads "1.1".
            auto version = [](uint16_t V) { return std::to_string(V >> 8) + "." + std::to_string(V & 0xFF); };
            WinsockInfo.Add("Version= " + version(WSAData.wVersion));
            WinsockInfo.Add("High Version= " + version(WSAData.wHighVersion));
            // strnlen keeps the read within the fixed arrays even if a field has no terminator.
            WinsockInfo.Add("Description= " + std::string(WSAData.szDescription, strnlen(WSAData.szDescription, 257)));
            WinsockInfo.Add("System= " + std::string(WSAData.szSystemStatus, strnlen(WSAData.szSystemStatus, 129)));
            WinsockInfo.Add("Max Sockets= " + std::to_string(WSAData.iMaxSockets));
            WinsockInfo.Add("Max Udp pack size= " + std::to_string(WSAData.iMaxUdpDg));
        }
        // Protocol 6 is TCP.
        SocketHandle = OpenSocket(6);
        WinSock::SetLinger(SocketHandle, 0);   // closing resets at once; result not needed
        // Events arrive as WM_SOCKET_EVENT on the component window. WSAEWOULDBLOCK is tolerated,
        // and any other error falls into the catch below.
        if (WinSock::WSAAsyncSelect(SocketHandle, WindowHandle(), WM_SOCKET_EVENT, SOCKET_EVENT_MASK) != 0)
            CheckSocketError(WSAEWOULDBLOCK);
    } catch (const Exception&) {
        if (SocketHandle != NO_SOCKET)
            WinSock::closesocket(SocketHandle);
        SocketHandle = NO_SOCKET;
        if (--WinsockUsers == 0)
            WinSock::WSACleanup();
        throw ESockError("Initializaton of windows sockets failed");
    }
}

uint16_t TPowersock::OpenSocket(int Protocol, int Family)
{
    const TSocket socket = WinSock::socket(Family, WINSOCK_SOCK_STREAM, Protocol);
    // The handle is stored in 16 bits and must stay below NO_SOCKET. A valid but too large handle
    // is closed before throwing so that it does not leak.
    if (socket >= 0 && socket < NO_SOCKET)
        return static_cast<uint16_t>(socket);
    if (socket >= 0)
        WinSock::closesocket(socket);
    throw ERangeError();
}

void TPowersock::CloseSocket()
{
    ReportStatus(4, "Request Close Socket");
    Connected = false;
    if (SocketHandle == NO_SOCKET)
        return;
    // The TLS session is shut down before the descriptor it wraps is closed.
    if (FTls) {
        FTls->Shutdown();
        FTls.reset();
    }
    if (WinSock::closesocket(SocketHandle) != 0) {
        CheckSocketError(WSAEWOULDBLOCK);
        return;
    }
    // The handle is gone even if OnDisconnect raises: the fresh socket is opened anyway,
    // so the component never holds a closed (and perhaps reused) descriptor.
    SocketHandle = NO_SOCKET;
    // A failing OnDisconnect is held back so the fresh socket still opens, then the failure is
    // rethrown.
    std::exception_ptr handlerFailure;
    if (!Destroying() && OnDisconnect) {
        try {
            OnDisconnect(this);
        } catch (...) {
            handlerFailure = std::current_exception();
        }
    }
    if (!BeingDestroyed)
        OpenFreshSocket();
    if (handlerFailure)
        std::rethrow_exception(handlerFailure);
}

void TPowersock::OpenFreshSocket()
{
    SocketHandle = OpenSocket(0);
    // The new socket is recorded as IPv4, so UseSocketFamily replaces it only when another family
    // is needed.
    SocketFamily = WINSOCK_AF_INET;
    if (WinSock::WSAAsyncSelect(SocketHandle, WindowHandle(), WM_SOCKET_EVENT, SOCKET_EVENT_MASK) != 0)
        CheckSocketError(WSAEWOULDBLOCK);
}

// ---------------------------------------------------------------- waiting

template <class TDone>
void TPowersock::WaitUntil(TDone Done)
{
    // Messages already queued are handled first, so a result posted before the wait is seen
    // without blocking.
    ProcessMessages();
    while (!Done())
        WaitMessage(Done);
}

void TPowersock::Cancel()
{
    ReportStatus(8, "Canceling");
    // Canceled is only a flag: each wait loop tests it, and the operation that sees it clears it
    // and throws.
    Canceled = true;
}

void TPowersock::Abort()
{
    ReportStatus(8, "Abort");
    Cancel();
}

void TPowersock::TimerOn()
{
    ReportStatus(8, "Timer On");
    TimedOut = false;
    // A negative value is rejected before the unsigned cast. TimeOut 0 gives interval 0, which
    // UpdateTimer never arms, so there is no limit.
    if (TimeOut < 0)
        throw ERangeError();
    TimeoutTimer->SetInterval(static_cast<uint32_t>(TimeOut));
    TimeoutTimer->SetEnabled(true);
}

void TPowersock::TimerOff()
{
    ReportStatus(8, "Timer Off");
    TimeoutTimer->SetEnabled(false);
}

TPowersock::TTimeLimit::TTimeLimit(TPowersock& Owner) : FOwner(Owner), FOuter(!Owner.TimeLimitRunning)
{
    if (!FOuter)
        return;
    FOwner.TimerOn();
    FOwner.TimeLimitRunning = true;
}

TPowersock::TTimeLimit::~TTimeLimit()
{
    if (!FOuter)
        return;
    FOwner.TimeLimitRunning = false;
    FOwner.TimerOff();
}

void TPowersock::TimerTriggered(TObject*)
{
    ReportStatus(8, "Timer Triggered");
    TimerOff();
    TimedOut = true;
    // WaitDone ends a lookup wait, and Abort's Canceled ends every other loop.
    WaitDone = true;
    Abort();
}

// ---------------------------------------------------------------- connection

void TPowersock::ResolveHost()
{
    ReportStatus(8, "Resolve Host");
    if (Host.size() > static_cast<size_t>(MaxChunk))
        throw ERangeError("Host name too long");
    // inet_addr needs a NUL-terminated copy.
    std::memcpy(IoBuffer, Host.data(), Host.size());
    IoBuffer[Host.size()] = '\0';
    HostAddresses.clear();
    RemoteAddress.sin_addr = WinSock::inet_addr(IoBuffer);
    // A dotted literal needs no lookup. An all-zero literal leaves the list empty, which Connect
    // treats as no address.
    if (RemoteAddress.sin_addr != INADDR_NONE_VALUE) {
        THostAddress literal;
        std::memcpy(literal.Bytes, &RemoteAddress.sin_addr, 4);
        if (RemoteAddress.sin_addr != 0)
            HostAddresses.push_back(literal);
        return;
    }
    RemoteAddress.sin_addr = 0;
    {
        TTimeLimit limit(*this);
        WaitDone = false;
        // The result is posted as WM_LOOKUP_DONE. HandleSocketMessage then sets WaitDone, and sets
        // Succeeded from the error word.
        const uintptr_t task = WinSock::WSAAsyncGetHostAddresses(WindowHandle(), WM_LOOKUP_DONE, IoBuffer, HostAddresses);
        WaitUntil([this] { return WaitDone || TimedOut || Canceled; });
        // A lookup given up on must not answer a later one through the shared list.
        WinSock::WSACancelAsyncRequest(task);
    }
    // Timeout is tested before cancel because TimerTriggered sets both.
    if (TimedOut)
        throw ESockError("Host Lookup Timed Out");
    if (Canceled)
        throw ESockError("Host Lookup Canceled");
    if (!Succeeded)
        throw ESockError("Host Lookup Failed");
    // An unspecified address (0.0.0.0, ::) is no address to connect to.
    std::erase_if(HostAddresses, [](const THostAddress& Address) {
        return std::all_of(std::begin(Address.Bytes), std::end(Address.Bytes), [](uint8_t B) { return B == 0; });
    });
    // RemoteAddress keeps the first IPv4 address. With only IPv6 addresses it stays 0.
    const auto firstIPv4 = std::find_if(HostAddresses.begin(), HostAddresses.end(),
                                        [](const THostAddress& Address) { return Address.Family == WINSOCK_AF_INET; });
    if (firstIPv4 != HostAddresses.end())
        std::memcpy(&RemoteAddress.sin_addr, firstIPv4->Bytes, 4);
    if (OnHostResolved)
        OnHostResolved(this);
}

bool TPowersock::UseSocketFamily(int Family)
{
    if (Family == SocketFamily)
        return true;
    // The new socket is set up before the old one is closed, so any failure leaves the current
    // socket in place.
    const TSocket socket = WinSock::socket(Family, WINSOCK_SOCK_STREAM, 0);
    if (socket < 0)
        return false;
    if (socket >= NO_SOCKET || WinSock::WSAAsyncSelect(socket, WindowHandle(), WM_SOCKET_EVENT, SOCKET_EVENT_MASK) != 0) {
        WinSock::closesocket(socket);
        return false;
    }
    WinSock::closesocket(SocketHandle);
    SocketHandle = static_cast<uint16_t>(socket);
    SocketFamily = Family;
    return true;
}

bool TPowersock::ConnectAddress(const THostAddress& Address, bool Quiet)
{
    if (!UseSocketFamily(Address.Family))
        return false;
    const uint16_t networkPort = qToBigEndian(static_cast<uint16_t>(Port & 0xFFFF));
    WaitDone = false;
    // The FD_CONNECT notification overwrites Succeeded with the outcome.
    Succeeded = true;
    int result;
    if (Address.Family == WINSOCK_AF_INET6) {
        // The unused family's address is zeroed, so only one of the two holds the peer.
        RemoteAddress = SOCKADDR_IN{};
        RemoteAddress6 = SOCKADDR_IN6{};
        RemoteAddress6.sin6_family = WINSOCK_AF_INET6;
        RemoteAddress6.sin6_port = networkPort;
        std::memcpy(RemoteAddress6.sin6_addr, Address.Bytes, 16);
        result = WinSock::connect(SocketHandle, RemoteAddress6);
    } else {
        RemoteAddress6 = SOCKADDR_IN6{};
        RemoteAddress.sin_family = WINSOCK_AF_INET;
        RemoteAddress.sin_port = networkPort;
        std::memcpy(&RemoteAddress.sin_addr, Address.Bytes, 4);
        result = WinSock::connect(SocketHandle, RemoteAddress);
    }
    // A non-blocking connect normally reports WSAEWOULDBLOCK; anything else is an immediate
    // failure. Quiet suppresses the exception, so with three addresses only the third attempt can
    // raise.
    if (result != 0 && WinSock::WSAGetLastError() != WSAEWOULDBLOCK) {
        if (!Quiet)
            CheckSocketError(WSAEWOULDBLOCK);
        return false;
    }
    // The wait ends on FD_CONNECT success (Connected), on its failure (Succeeded false), on
    // timeout or on cancel.
    WaitUntil([this] { return Connected || TimedOut || Canceled || !Succeeded; });
    if (!TimedOut && !Canceled && Succeeded)
        return true;
    if (!TimedOut && !Canceled) {
        // A socket whose connect was refused cannot be connected again everywhere:
        // it is replaced quietly so that the next attempt starts afresh.
        WinSock::closesocket(SocketHandle);
        SocketHandle = NO_SOCKET;
        OpenFreshSocket();
    }
    return false;
}

void TPowersock::Connect()
{
    ReportStatus(8, "Connecting");
    // Cleared at the start so that an earlier Abort does not end this connect.
    Canceled = false;
    if (Connected)
        throw ESockError("Already connected");
    // At most two lookups: after an empty result, OnInvalidHost may set handled to get one more
    // try.
    for (int attempts = 0;; ++attempts) {
        try {
            ResolveHost();
        } catch (const ESockError&) {
            if (TimedOut || Canceled)
                throw;
            // Any other lookup failure counts as no address.
        }
        if (!HostAddresses.empty())
            break;
        if (attempts > 0 || !OnInvalidHost)
            throw ESockError("Null Remote Address");
        bool handled = false;
        OnInvalidHost(handled);
        if (!handled)
            throw ESockError("Null Remote Address");
    }
    {
        // The addresses in the resolver's order, all within one time limit.
        TTimeLimit limit(*this);
        // Quiet is true for every address except the last, where next + 1 equals the size.
        for (size_t next = 0; next < HostAddresses.size() && !TimedOut && !Canceled; ++next)
            if (ConnectAddress(HostAddresses[next], next + 1 < HostAddresses.size()))
                return;
    }
    if (OnConnectionFailed)
        OnConnectionFailed(this);
    throw ESockError(TimedOut ? "Connection Timed out" : Canceled ? "Connection Canceled" : "Connection Failed");
}

void TPowersock::Disconnect()
{
    ReportStatus(8, "Disconnecting");
    CloseSocket();
}

void TPowersock::CheckConnection()
{
    ReportStatus(8, "Checking Connection");
    // OnConnectionRequired gets one chance to connect; if still not connected, the next pass
    // throws.
    for (int attempts = 0; !Connected; ++attempts) {
        if (attempts > 0 || !OnConnectionRequired)
            throw Exception("Not Connected");
        bool handled = false;
        OnConnectionRequired(handled);
        if (!handled)
            throw Exception("Not Connected");
    }
}

bool TPowersock::DataAvailable()
{
    ReportStatus(8, "Data Available");
    // The TLS session may hold decrypted bytes that the socket no longer shows.
    if (FTls && FTls->Pending())
        return true;
    char byte;   // not IoBuffer: a ReadLn may be waiting with its bytes there
    return WinSock::recv(SocketHandle, &byte, 1, WinSock::MSG_PEEK_FLAG) >= 1;
}

void TPowersock::HandleSocketMessage(unsigned Msg, uintptr_t, intptr_t LParam)
{
    const uint16_t error = WSAGETSELECTERROR(LParam);
    // Succeeded is written for every message, so the latest notification decides its value.
    Succeeded = error == 0;
    try {
        if (Msg == WM_LOOKUP_DONE) {
            WaitDone = true;
        } else if (Msg == WM_SOCKET_EVENT) {
            switch (WSAGETSELECTEVENT(LParam)) {
            case FD_CONNECT:
                if (Succeeded) {
                    Connected = true;
                    if (OnConnect)
                        OnConnect(this);
                }
                break;
            case FD_CLOSE:
                // The close is put off while unread data remains, so ReadLn can still deliver it.
                // PeerCloseError is 0 for an orderly close and the error code for a reset.
                if (!DataAvailable()) {
                    PeerCloseError = error;
                    CloseSocket();
                }
                break;
            case FD_ACCEPT:
                Connected = true;
                break;
            default:
                break;
            }
        }
    } catch (const std::exception&) {
        // A notification has no caller to take a failure: it is dropped.
    }
}

// ---------------------------------------------------------------- status and errors

void TPowersock::ReportStatus(uint8_t Level, const std::string& Text)
{
    // Higher levels carry more detail. A report is kept only when Level is at most ReportLevel.
    if (Level > ReportLevel)
        return;
    LastStatus = Text;
    if (Destroying() || !OnStatus)
        return;
    try {
        OnStatus(this, LastStatus);
    } catch (const std::exception&) {
        // Status reports never fail an operation.
    }
}

void TPowersock::CheckSocketError(uint16_t Ignorable)
{
    const int error = WinSock::WSAGetLastError();
    // Only codes above 10000, the Winsock range, raise; the Ignorable code never does.
    if (error != Ignorable && error > 10000)
        throw ESockError(LookupErrorMessage(static_cast<uint16_t>(error)));
}

std::string TPowersock::LookupErrorMessage(uint16_t Error)
{
    ReportStatus(8, "Looking Up Error Message");
    for (const TSocketError& row : SocketErrorTable)
        if (row.Number == Error)
            return std::to_string(Error) + ":" + row.Text;
    return "Unknown Error No. " + std::to_string(Error);
}

// ---------------------------------------------------------------- data

void TPowersock::SendBuffer(const char* Block, uint16_t Length)
{
    ReportStatus(4, "Sending Buffer");
    TTimeLimit limit(*this);
    if (!Canceled) {
        // Length 0 means text ending at the first NUL, up to MaxChunk bytes.
        const int total = Length != 0 ? Length : static_cast<int>(strnlen(Block, MaxChunk));
        if (total > 65535)
            throw ERangeError();
        int remaining = total;
        do {
            // The offset into Block is the count already sent.
            const int count = Transmit(Block + (total - remaining), remaining);
            if (count == 0)
                break;
            if (count > 0) {
                remaining -= count;
                continue;
            }
            CheckSocketError(WSAEWOULDBLOCK);
            // The socket keeps refusing: wait for room, letting the time limit and Abort end it.
            WinSock::WakeWhenWritable(SocketHandle);
            WaitMessage([this] { return Canceled; });
        } while (remaining > 0 && !Canceled);
    }
    if (Canceled) {
        Canceled = false;
        throw EAbortError("Socket send aborted");
    }
}

void TPowersock::Write(const std::string& Text)
{
    ReportStatus(8, "Write");
    // The text is cut at its first NUL and at MaxChunk bytes.
    const size_t length = strnlen(Text.data(), std::min(Text.size(), static_cast<size_t>(MaxChunk)));
    std::memcpy(IoBuffer, Text.data(), length);
    IoBuffer[length] = '\0';
    SendBuffer(IoBuffer, 0);
}

void TPowersock::Writeln(const std::string& Text)
{
    ReportStatus(8, "Writeln");
    Write(Text + "\r\n");
}

std::string TPowersock::ReadLn()
{
    ReportStatus(8, "ReadLn");
    std::string line;
    int taken = 0;
    int lineEnd = -1;
    bool notConnected = false;
    // -1 means no peer close seen; an FD_CLOSE during the wait sets it.
    PeerCloseError = -1;
    TTimeLimit limit(*this);
    do {
        if (taken > MaxChunk)
            throw ERangeError(LineTooLong);
        const int room = std::min(PeekChunk, IoBufferSize - taken);
        // A peek leaves the bytes queued. They are consumed only in whole when no newline is
        // present, or up to the newline, so bytes after the line stay for the next call.
        const int count = Receive(IoBuffer + taken, room, WinSock::MSG_PEEK_FLAG);
        // An orderly close reads 0 bytes and gives the empty line.
        if (count == 0)
            return {};
        bool idle = false;
        if (count < 0) {
            if (WinSock::WSAGetLastError() == WSAENOTCONN) {
                notConnected = true;
                break;
            }
            CheckSocketError(WSAEWOULDBLOCK);
            idle = true;
        } else if (const void* lf = std::memchr(IoBuffer + taken, '\n', static_cast<size_t>(count))) {
            lineEnd = static_cast<int>(static_cast<const char*>(lf) - IoBuffer);
            break;
        } else {
            // With no newline, the whole peeked chunk moves into line.
            line.resize(static_cast<size_t>(taken + count));
            const int got = Receive(line.data() + taken, count, 0);
            if (got < 0)
                CheckSocketError(WSAEWOULDBLOCK);
            taken += std::max(got, 0);
            line.resize(static_cast<size_t>(taken));
        }
        // The loop blocks only when the socket had nothing; otherwise it pumps messages and loops
        // at once.
        if (idle && !Canceled)
            WaitMessage([this] { return Canceled; });
        else
            ProcessMessages();
    } while (!Canceled);
    if (Canceled) {
        Canceled = false;
        throw EAbortError("Socket readln aborted");
    }
    if (notConnected) {
        // The socket was replaced under the wait. When the peer's close did it, answer as
        // for a close seen directly: an orderly one is the empty line, a reset its error.
        if (PeerCloseError == 0)
            return {};
        throw ESockError(LookupErrorMessage(PeerCloseError > 0 ? static_cast<uint16_t>(PeerCloseError) : WSAENOTCONN));
    }
    // The final receive consumes through the LF, which is kept in the returned line.
    line.resize(static_cast<size_t>(lineEnd + 1));
    const int got = Receive(line.data() + taken, lineEnd + 1 - taken, 0);
    if (got < 0)
        CheckSocketError(WSAEWOULDBLOCK);
    line.resize(static_cast<size_t>(taken + std::max(got, 0)));
    return line;
}

std::string TPowersock::Transaction(const std::string& Command)
{
    ReportStatus(8, "Transaction");
    // Stays 0 when no reply line arrives.
    ReplyNumber = 0;
    Writeln(Command);
    LastReply = ReadLn();
    if (!LastReply.empty()) {
        ReportStatus(1, LastReply);
        // "250 OK" gives 250.
        ReplyNumber = ReplyCodeOf(LastReply);
    }
    return LastReply;
}

void TPowersock::SendStream(TStream& Stream)
{
    ReportStatus(8, "SendStream");
    Stream.SetPosition(0);
    // The time limit runs while the socket takes no byte: a peer that stops reading ends
    // the send after TimeOut, however long an upload that moves takes.
    std::optional<TTimeLimit> stalled;
    if (!Canceled) {
        const int64_t size = Stream.Size();
        if (size > 2147483647)
            throw ERangeError("Stream too large to send");
        // These counters feed OnPacketSent.
        BytesSent = 0;
        BytesTotal = static_cast<int32_t>(size);
        do {
            // Each read takes at most MaxChunk bytes, fewer for the final block.
            const int got = static_cast<int>(Stream.Read(IoBuffer, std::min<int64_t>(size - Stream.Position(), MaxChunk)));
            int remaining = got;
            do {
                const int count = Transmit(IoBuffer + (got - remaining), remaining);
                if (count == 0)
                    return;
                bool blocked = false;
                if (count > 0) {
                    // Any byte taken ends the stall limit, so TimeOut measures only one stall at a
                    // time.
                    stalled.reset();
                    remaining -= count;
                    BytesSent += count;
                    if (OnPacketSent)
                        OnPacketSent(this);
                } else {
                    CheckSocketError(WSAEWOULDBLOCK);
                    blocked = true;
                    if (!stalled)
                        stalled.emplace(*this);
                }
                if (blocked && !Canceled) {
                    WinSock::WakeWhenWritable(SocketHandle);
                    WaitMessage([this] { return Canceled; });
                } else {
                    ProcessMessages();
                }
            } while (remaining > 0 && !Canceled);
        } while (Stream.Position() != size && !Canceled);
    }
    if (Canceled) {
        Canceled = false;
        // A timeout during a stall gets its own message.
        if (stalled && TimedOut)
            throw EAbortError("Socket send timed out: the server took no data for " + std::to_string(TimeOut) + " ms");
        throw EAbortError("Socket send aborted");
    }
}

uint16_t TPowersock::Accept()
{
    ReportStatus(4, "Accepting");
    while (!WaitDone && !Canceled)
        WaitMessage([this] { return WaitDone || Canceled; });
    if (Canceled)
        throw ESockError("Accepting Canceled");
    if (!Succeeded)
        throw ESockError("Error creating Data Connection");
    SOCKADDR_IN peer;
    const TSocket socket = WinSock::accept(SocketHandle, peer);
    // As in OpenSocket, the handle must fit in 16 bits, and a valid one that does not fit is
    // closed before the throw.
    if (socket < 0 || socket >= NO_SOCKET) {
        if (socket >= 0)
            WinSock::closesocket(socket);
        throw ERangeError();
    }
    // The accepted socket posts its events to the same window.
    WinSock::WSAAsyncSelect(socket, WindowHandle(), WM_SOCKET_EVENT, SOCKET_EVENT_MASK);
    RemoteAddress = peer;
    if (Canceled) {
        Canceled = false;
        throw EAbortError("Socket send aborted");
    }
    return static_cast<uint16_t>(socket);
}

// ---------------------------------------------------------------- TLS

int TPowersock::Receive(char* Buffer, int Length, int Flags)
{
    if (FTls)
        return FTls->Receive(Buffer, Length, (Flags & WinSock::MSG_PEEK_FLAG) != 0);
    return WinSock::recv(SocketHandle, Buffer, Length, Flags);
}

int TPowersock::Transmit(const char* Buffer, int Length)
{
    return FTls ? FTls->Send(Buffer, Length) : WinSock::send(SocketHandle, Buffer, Length);
}

void TPowersock::DiscardUnread()
{
    // Bytes the server sent with (or before) its answer to the request for TLS are not
    // protected by it: a line injected there must never be read as the server's.
    // A flood beyond a few buffers goes into the handshake and fails it.
    for (int reads = 0; reads < 16 && WinSock::recv(SocketHandle, IoBuffer, MaxChunk, 0) > 0; ++reads) {
    }
}

std::string TPowersock::RunHandshake()
{
    PeerCloseError = -1;
    for (;;) {
        if (Canceled) {
            Canceled = false;
            return TimedOut ? "TLS handshake timed out" : "TLS handshake aborted";
        }
        // CloseSocket clears FTls when an FD_CLOSE arrives during the wait.
        if (!FTls) {
            // The peer's close replaced the socket under the wait.
            return PeerCloseError > 0 ? "TLS handshake failed: " + LookupErrorMessage(static_cast<uint16_t>(PeerCloseError))
                                      : "The server closed the connection during the TLS handshake";
        }
        switch (FTls->Handshake()) {
        case TTlsSession::Done:
            return {};
        case TTlsSession::SocketFailed:
            return "TLS handshake failed: " + LookupErrorMessage(static_cast<uint16_t>(WinSock::WSAGetLastError()));
        case TTlsSession::PeerClosed:
            return "The server closed the connection during the TLS handshake";
        // WantWrite asks for a wake on writability, then waits like WantRead for the next socket
        // message.
        case TTlsSession::WantWrite:
            WinSock::WakeWhenWritable(SocketHandle);
            [[fallthrough]];
        case TTlsSession::WantRead:
            WaitMessage([this] { return Canceled; });
            break;
        }
    }
}

void TPowersock::StartTLS()
{
    ReportStatus(4, "Starting TLS");
    if (!Connected)
        throw ESockError("Not Connected");
    if (FTls)
        throw ESockError("TLS already active");
    std::string failure;
    try {
        TTimeLimit limit(*this);
        // Discarding first keeps unprotected bytes out of the new session.
        DiscardUnread();
        FTls = std::make_unique<TTlsSession>(SocketHandle, Host, TLSFingerprint);
        failure = RunHandshake();
    } catch (const ESockError& e) {
        // A constructor failure becomes the failure text, so it also closes the connection.
        failure = e.Message;
    }
    if (failure.empty()) {
        ReportStatus(4, "TLS: " + TLSDescription());
        return;
    }
    // Nothing more may pass on a connection whose protection failed, not even in plain text.
    FTls.reset();
    if (Connected)
        CloseSocket();
    throw ESockError(failure);
}

bool TPowersock::TLSActive() const
{
    return FTls != nullptr;
}

std::string TPowersock::TLSDescription() const
{
    return FTls ? FTls->Description() : std::string();
}

// ---------------------------------------------------------------- text helpers

int16_t ReplyCodeOf(const std::string& Line)
{
    int64_t value = 0;
    size_t digits = 0;
    // At most ten digits are read, so value fits in int64_t. A line not starting with a digit
    // gives 0.
    while (digits < Line.size() && digits < 10 && Line[digits] >= '0' && Line[digits] <= '9')
        value = value * 10 + (Line[digits++] - '0');
    // "9999999999" exceeds INT32_MAX and gives 0, while "40000" throws ERangeError.
    if (value > INT32_MAX)
        return 0;   // not a 32-bit number: counts as none
    if (value > 32767)
        throw ERangeError();
    return static_cast<int16_t>(value);
}

std::string NthField(const std::string& Text, char Delimiter, int32_t N)
{
    std::string field;
    int32_t count = 0;
    for (const char c : Text) {
        if (c == Delimiter)
            ++count;
        else if (count == N - 1)
            field += c;
        // Stops at the delimiter that closes field N.
        if (count == N)
            break;
    }
    return field;
}
