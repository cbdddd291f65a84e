// The socket component: one TCP client connection offered as blocking-style
// operations on the GUI thread, with time limits, cancellation, status texts and
// socket error texts; its line and stream transport; and the timer component.
#pragma once

#include "platform/MessageWindow.h"
#include "platform/WinSock.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/StringList.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TTlsSession;

// The component base: knows whether its destruction has begun.
class TComponent : public TObject {
public:
    virtual ~TComponent() = default;
    bool Destroying() const { return FDestroying; }

protected:
    void BeginDestroy() { FDestroying = true; }

private:
    bool FDestroying = false;
};

// Events: an empty function is an unassigned event and is skipped.
using THandlerEvent = std::function<void(bool& Handled)>;
using TOnHostResolved = std::function<void(TComponent* Sender)>;
using TOnStatus = std::function<void(TComponent* Sender, const std::string& Status)>;

// Message numbers of the socket window.
constexpr unsigned WM_SOCKET_EVENT = WM_USER + 101;    // 1125
constexpr unsigned WM_LOOKUP_DONE = WM_USER + 102;     // 1126
constexpr uint32_t SOCKET_EVENT_MASK = FD_READ | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;   // 61
constexpr uint16_t NO_SOCKET = 65535;

// Fires OnTimer every Interval milliseconds through the ticks of its hidden window.
class TThreadTimer : public TComponent {
public:
    TThreadTimer();
    ~TThreadTimer() override;
    TThreadTimer(const TThreadTimer&) = delete;
    TThreadTimer& operator=(const TThreadTimer&) = delete;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    uint32_t Interval() const { return FInterval; }
    void SetInterval(uint32_t Value);
    const TNotifyEvent& OnTimer() const { return FOnTimer; }
    void SetOnTimer(TNotifyEvent Value);

    intptr_t HandleTimerMessage(unsigned Msg, uintptr_t WParam, intptr_t LParam);
    HWND WindowHandle() const { return FWindowHandle.get(); }

protected:
    virtual void FireTimer();
    // Stops timer 1 and starts it afresh when it should run; "No Timer" when refused.
    void UpdateTimer();

private:
    uint32_t FInterval = 1000;
    std::unique_ptr<TMessageWindow> FWindowHandle;
    TNotifyEvent FOnTimer;
    bool FEnabled = true;
};

class TPowersock : public TComponent {
public:
    TPowersock();
    ~TPowersock() override;
    TPowersock(const TPowersock&) = delete;
    TPowersock& operator=(const TPowersock&) = delete;

    // Published properties.
    std::string Host;
    int32_t Port = 0;          // only the low 16 bits are used
    int32_t TimeOut = 0;       // milliseconds, 0 = no limit; must not be negative
    int32_t ReportLevel = 1;
    // SHA-256 fingerprint of the one server certificate StartTLS accepts (hex, colons
    // optional, either case); empty: the trust store decides and the certificate must name Host.
    std::string TLSFingerprint;
    TNotifyEvent OnDisconnect;
    TNotifyEvent OnConnect;
    THandlerEvent OnInvalidHost;
    TOnHostResolved OnHostResolved;
    TOnStatus OnStatus;
    TNotifyEvent OnConnectionFailed;
    // Declared here, published by the SMTP component.
    THandlerEvent OnConnectionRequired;
    TNotifyEvent OnPacketSent;

    // Connection.
    virtual void Connect();
    virtual void Disconnect();
    void CheckConnection();
    virtual void Abort();

    // Data operations.
    void Write(const std::string& Text);
    void Writeln(const std::string& Text);
    // Length 0 means up to the block's first NUL.
    void SendBuffer(const char* Block, uint16_t Length);
    std::string ReadLn();
    virtual std::string Transaction(const std::string& Command);
    void SendStream(TStream& Stream);
    virtual uint16_t Accept();

    // TLS on the connected socket: unread bytes received before it are dropped, then the
    // handshake runs within TimeOut; afterwards every data operation goes through TLS. A
    // failure closes the connection and raises ESockError saying what is wrong.
    void StartTLS();
    bool TLSActive() const;
    // Protocol, cipher and the server certificate's subject; empty without TLS.
    std::string TLSDescription() const;

    std::string LookupErrorMessage(uint16_t Error);

    // Called by the hidden window for messages numbered 1125 and above.
    void HandleSocketMessage(unsigned Msg, uintptr_t WParam, intptr_t LParam);

    // State readable by users of the component. The flags are how the notices, the timer
    // tick and the running wait talk to each other:
    // Canceled   set by Abort (a user, the timer tick, the destructor); cleared by Connect
    //            and by the operation that raises the abort, and by the SMTP Disconnect
    //            so that QUIT still goes out; read by every wait.
    // Succeeded  set by each socket notice (no error) and by Connect before it connects;
    //            read by Connect, ResolveHost and Accept.
    // TimedOut   cleared when a time limit starts, set by the timer tick; read by the
    //            waits of ResolveHost and Connect, Connect's lookup retry and SendStream's
    //            failure text.
    // WaitDone   cleared by ResolveHost and Connect, set by the lookup notice and the timer tick;
    //            read by ResolveHost and Accept.
    // Connected  set by the connect and accept notices, cleared only by CloseSocket; read
    //            by Connect, CheckConnection and the users.
    TStringList WinsockInfo;
    int32_t BytesSent = 0;
    int32_t BytesTotal = 0;
    bool Canceled = false;
    bool Succeeded = false;
    bool TimedOut = false;
    bool WaitDone = false;
    bool Connected = false;
    std::string LastStatus;
    std::string LastReply;      // written by Transaction and the SMTP reply reader
    int16_t ReplyNumber = 0;    // the code of LastReply's reply
    uint16_t SocketHandle = NO_SOCKET;
    SOCKADDR_IN RemoteAddress;     // the IPv4 address connected to (all zero for IPv6)
    SOCKADDR_IN6 RemoteAddress6;   // the IPv6 address connected to

protected:
    // Runs the time limit (TimeOut) while it lives. An inner limit leaves the outer one
    // running, so an exchange of several operations (a command and its whole reply) is
    // bounded as one.
    class TTimeLimit {
    public:
        explicit TTimeLimit(TPowersock& Owner);
        ~TTimeLimit();
        TTimeLimit(const TTimeLimit&) = delete;
        TTimeLimit& operator=(const TTimeLimit&) = delete;

    private:
        TPowersock& FOwner;
        bool FOuter;
    };

    void ReportStatus(uint8_t Level, const std::string& Text);
    // Raises the text of the last socket error unless it is Ignorable or 10000 and below.
    void CheckSocketError(uint16_t Ignorable);
    void ResolveHost();
    void InitializeWinsock();
    void CloseSocket();
    void Cancel();
    void TimerOn();
    void TimerOff();
    void TimerTriggered(TObject* Sender);
    bool DataAvailable();

    HWND WindowHandle() const { return FWindowHandle.get(); }

    // Shared by ResolveHost (the host text for the lookup), Write (the text SendBuffer
    // sends), ReadLn (its peek area) and SendStream (each chunk). None of them keeps
    // bytes there across a wait, during which a handler may run another of them.
    static constexpr int IoBufferSize = 65537;
    char IoBuffer[IoBufferSize] = {};
    bool BeingDestroyed = false;
    std::unique_ptr<TThreadTimer> TimeoutTimer;
    WSADATA WSAData;
    std::vector<THostAddress> HostAddresses;   // what Host stands for, in the order to try

private:
    // Runs events until Done() holds, blocking while nothing is pending.
    template <class TDone>
    void WaitUntil(TDone Done);
    uint16_t OpenSocket(int Protocol, int Family = WINSOCK_AF_INET);
    // Replaces the unconnected socket by one of Family unless it is of that family;
    // false when the system has no such socket.
    bool UseSocketFamily(int Family);
    // One connection attempt to Address; true when connected. A refused attempt leaves a
    // fresh socket; a failed system call is raised unless Quiet.
    bool ConnectAddress(const THostAddress& Address, bool Quiet);
    // recv and send on the connection: through TLS once it runs, else on the socket itself.
    int Receive(char* Buffer, int Length, int Flags);
    int Transmit(const char* Buffer, int Length);
    void DiscardUnread();
    // The text of a handshake that did not finish; empty when it did.
    std::string RunHandshake();
    // Opens and registers the socket that replaces a closed one.
    void OpenFreshSocket();

    std::unique_ptr<TMessageWindow> FWindowHandle;
    bool TimeLimitRunning = false;   // an outer TTimeLimit lives
    std::unique_ptr<TTlsSession> FTls;
    int SocketFamily = WINSOCK_AF_INET;
    // The error of the peer's close that replaced the socket during the running
    // ReadLn (0 orderly, else the WinSock error), -1 when none did.
    int PeerCloseError = -1;
};

// The reply code of a line: the number its leading decimal digits (at most ten) form;
// 0 when there are none or the number needs more than 31 bits; a range error above 32767.
int16_t ReplyCodeOf(const std::string& Line);

// Field N (from 1) of Text split at Delimiter; empty when there is no such field.
std::string NthField(const std::string& Text, char Delimiter, int32_t N);

// The number of live components that took part in the socket services' start-up.
extern int32_t WinsockUsers;

struct TSocketError {
    int32_t Number;
    const char* Text;
};
extern const TSocketError SocketErrorTable[50];
