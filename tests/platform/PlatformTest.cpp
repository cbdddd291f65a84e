/*
 * Tests the Qt-based platform layer: delivery of posted messages and timers to TMessageWindow, the
 * WaitMessage event pump, the application exception handler, and the WinSock emulation.
 * TRecordingWindow stores every message its procedure receives in a vector, which RecordingProc
 * reaches through the window's Owner pointer. PumpFor and PumpBriefly run the Qt event loop until
 * enough messages have arrived or the time is up. The WinSockTest fixture wraps each test in a
 * WSAStartup and WSACleanup pair and registers sockets with WSAAsyncSelect on its window. Socket
 * events therefore arrive as recorded messages whose LParam carries the event and the error.
 * TScriptedPeer plays the remote end.
 */
#include "platform/EventPump.h"
#include "platform/MessageWindow.h"
#include "platform/WinSock.h"

#include "ScriptedPeer.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <vector>

namespace {

// One delivered message, stored exactly as the procedure received it.
struct TMessage {
    unsigned Msg;
    uintptr_t WParam;
    intptr_t LParam;
};

// A window whose procedure records every message; Owner points at the record.
intptr_t RecordingProc(HWND Window, unsigned Msg, uintptr_t WParam, intptr_t LParam)
{
    // Owner must point at a std::vector<TMessage> before any message arrives; TRecordingWindow
    // sets it in its constructor.
    static_cast<std::vector<TMessage>*>(Window->Owner)->push_back({Msg, WParam, LParam});
    return 0;
}

struct TRecordingWindow {
    std::vector<TMessage> Messages;
    TMessageWindow Window{"TestWindowClass", RecordingProc};
    TRecordingWindow() { Window.Owner = &Messages; }

    // Pumps until Count messages arrived or Milliseconds passed.
    bool PumpFor(size_t Count, int Milliseconds)
    {
        QElapsedTimer clock;
        clock.start();
        // Each round blocks for at most 10 ms waiting for events, so the elapsed time is checked
        // often. The result says whether Count was reached, not whether the time ran out.
        while (Messages.size() < Count && clock.elapsed() < Milliseconds)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        return Messages.size() >= Count;
    }
};

// Pumps for a short while, for checks that something does not arrive.
void PumpBriefly(int Milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    // Keeps pumping for the whole time even when messages arrive, so a message that should not
    // come has its chance to show up.
    while (clock.elapsed() < Milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

class WinSockTest : public testing::Test {
protected:
    void SetUp() override { WinSock::WSAStartup(0x0101, Data); }
    void TearDown() override { WinSock::WSACleanup(); }

    // A registered socket connecting to Port on 127.0.0.1.
    TSocket ConnectTo(uint16_t Port)
    {
        const TSocket socket = WinSock::socket(WINSOCK_AF_INET, WINSOCK_SOCK_STREAM, 6);
        EXPECT_GE(socket, 0);
        EXPECT_EQ(WinSock::WSAAsyncSelect(socket, &Window.Window, 1125, 61), 0);
        SOCKADDR_IN address;
        address.sin_family = WINSOCK_AF_INET;
        address.sin_port = qToBigEndian(Port);
        address.sin_addr = WinSock::inet_addr("127.0.0.1");
        // A non-blocking connect may not finish at once. In that case the only accepted error is
        // WSAEWOULDBLOCK, and the outcome arrives later as an FD_CONNECT notice.
        if (WinSock::connect(socket, address) != 0) {
            EXPECT_EQ(WinSock::WSAGetLastError(), WSAEWOULDBLOCK);
        }
        return socket;
    }

    std::vector<uint16_t> Events() const
    {
        std::vector<uint16_t> codes;
        // Takes the event code out of each recorded LParam, in arrival order.
        for (const TMessage& m : Window.Messages)
            codes.push_back(WSAGETSELECTEVENT(m.LParam));
        return codes;
    }

    // Filled by WSAStartup in SetUp.
    WSADATA Data;
    TRecordingWindow Window;
};

}  // namespace

TEST(MessageWindowTest, PostedMessagesReachTheProcedureInOrder)
{
    TRecordingWindow w;
    // LParam values, including -1, must come through unchanged and in the order they were posted.
    PostMessage(&w.Window, 1125, 7, 0x00200001);
    PostMessage(&w.Window, 1126, 8, -1);
    ASSERT_TRUE(w.PumpFor(2, 1000));
    EXPECT_EQ(w.Messages[0].Msg, 1125u);
    EXPECT_EQ(w.Messages[0].WParam, 7u);
    EXPECT_EQ(w.Messages[0].LParam, 0x00200001);
    EXPECT_EQ(w.Messages[1].Msg, 1126u);
    EXPECT_EQ(w.Messages[1].LParam, -1);
}

TEST(MessageWindowTest, MessagesFromAnEndedSourceAreDropped)
{
    TRecordingWindow w;
    auto source = std::make_shared<int>(0);
    // This message is tied to source. Once the last owner of source is gone it is never delivered,
    // while the plain message posted after it is.
    PostMessageFrom(source, &w.Window, 1125, 1, 0);
    source.reset();
    PostMessage(&w.Window, 1126, 2, 0);
    ASSERT_TRUE(w.PumpFor(1, 1000));
    // The short extra pump checks that the dropped message does not show up late.
    PumpBriefly(20);
    ASSERT_EQ(w.Messages.size(), 1u);
    EXPECT_EQ(w.Messages[0].Msg, 1126u);
}

TEST(MessageWindowTest, TimerOneTicksAsWmTimerUntilKilled)
{
    TRecordingWindow w;
    // An interval of 0 is refused.
    EXPECT_FALSE(w.Window.SetTimer(1, 0));
    ASSERT_TRUE(w.Window.SetTimer(1, 10));
    ASSERT_TRUE(w.PumpFor(2, 2000));
    EXPECT_EQ(w.Messages[0].Msg, WM_TIMER);
    EXPECT_EQ(w.Messages[0].WParam, 1u);
    // After KillTimer no WM_TIMER arrives, even over four times the interval.
    w.Window.KillTimer(1);
    w.Messages.clear();
    PumpBriefly(40);
    EXPECT_TRUE(w.Messages.empty());
}

// A time limit must never end a wait early: no first tick comes before its interval.
TEST(MessageWindowTest, TimerNeverTicksBeforeItsInterval)
{
    constexpr int timers = 12;
    TRecordingWindow w[timers];
    QElapsedTimer clock;
    int64_t firstTick[timers];
    clock.start();
    for (int i = 0; i < timers; ++i) {
        firstTick[i] = -1;
        ASSERT_TRUE(w[i].Window.SetTimer(1, unsigned(45 + 3 * i)));   // intervals 45 to 78 ms
    }
    // Each first arrival is stamped in nanoseconds and compared with the interval times 1000000.
    // The loop stops once all twelve timers have ticked, or after 2 seconds.
    while (clock.elapsed() < 2000) {
        for (int i = 0; i < timers; ++i)
            if (firstTick[i] < 0 && !w[i].Messages.empty())
                firstTick[i] = clock.nsecsElapsed();
        if (std::count(firstTick, firstTick + timers, -1) == 0)
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
    }
    for (int i = 0; i < timers; ++i) {
        SCOPED_TRACE(45 + 3 * i);
        ASSERT_GE(firstTick[i], 0);
        EXPECT_GE(firstTick[i], (45 + 3 * i) * int64_t(1000000));
    }
}

TEST(EventPumpTest, WaitMessageReturnsOnceAPostedMessageRan)
{
    TRecordingWindow w;
    PostMessage(&w.Window, 1125, 0, 0);
    // With an empty predicate, the wait returns once the posted message has reached the procedure.
    WaitMessage({});
    EXPECT_EQ(w.Messages.size(), 1u);
}

// A message posted while a posted event runs must not be slept through, whatever the
// dispatcher: the wait returns once it was delivered.
TEST(EventPumpTest, WaitMessageReturnsAfterAMessagePostedByAnEventHandler)
{
    TRecordingWindow w;
    // The queued call runs only when an event loop processes events, so the message is posted from
    // inside the wait.
    QMetaObject::invokeMethod(&w.Window, [&] { PostMessage(&w.Window, 1126, 0, 0); }, Qt::QueuedConnection);
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < 3 && w.Messages.empty(); ++round) {
        // At most three rounds run, and each has a 2-second timer that would wake a stuck wait, so
        // the test always ends. A wait that slept through the message then fails the check that
        // less than 1000 ms passed.
        w.Window.SetTimer(1, 2000);   // only a safety net: the wait must end long before
        WaitMessage({});
    }
    w.Window.KillTimer(1);
    ASSERT_EQ(w.Messages.size(), 1u);
    EXPECT_EQ(w.Messages[0].Msg, 1126u);
    EXPECT_LT(clock.elapsed(), 1000);
}

// A handler that runs a loop of its own during a wait (a modal dialog) must not find that
// loop woken over and over by the wait, once the wait has what it was waiting for.
TEST(EventPumpTest, NestedLoopDuringAWaitDoesNotSpin)
{
    TRecordingWindow w;
    int nestedRounds = 0;
    QMetaObject::invokeMethod(
        &w.Window,
        [&] {
            // The message is posted before the nested loop starts, so it is delivered inside that
            // loop and meets the outer wait's need.
            PostMessage(&w.Window, 1125, 0, 0);   // delivered inside the nested loop
            QEventLoop nested;
            // Counts how often the dispatcher is about to block while the nested loop runs. A wait
            // that kept waking the loop would drive this toward 1000 within the loop's 100 ms.
            const auto count = QObject::connect(QAbstractEventDispatcher::instance(),
                                                &QAbstractEventDispatcher::aboutToBlock, [&] {
                                                    if (++nestedRounds == 1000)
                                                        nested.quit();   // spinning: end it all the same
                                                });
            QTimer::singleShot(100, &nested, &QEventLoop::quit);
            nested.exec();
            QObject::disconnect(count);
        },
        Qt::QueuedConnection);
    w.Window.SetTimer(1, 2000);   // safety net
    for (int round = 0; round < 3 && w.Messages.empty(); ++round)
        WaitMessage({});
    w.Window.KillTimer(1);
    ASSERT_EQ(w.Messages.size(), 1u);
    // A quiet nested loop blocks only a few times in 100 ms, so 50 or more means it was woken
    // again and again.
    EXPECT_LT(nestedRounds, 50);
}

TEST(EventPumpTest, WaitMessageDoesNotBlockWhenDoneAlreadyHolds)
{
    bool done = false;
    // done becomes true only when the queued call runs inside the wait. The wait must check the
    // predicate after running events and return without sleeping until the timer.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { done = true; }, Qt::QueuedConnection);
    TRecordingWindow w;
    w.Window.SetTimer(1, 2000);   // safety net
    QElapsedTimer clock;
    clock.start();
    WaitMessage([&] { return done; });
    w.Window.KillTimer(1);
    EXPECT_TRUE(done);
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST(EventPumpTest, ExceptionsGoToTheInstalledHandler)
{
    std::string seen;
    SetApplicationExceptionHandler([&](const std::string& Message) { seen = Message; });
    // The installed handler receives the exception's message text. An empty handler is installed
    // afterwards so that later tests are not affected.
    ApplicationHandleException(std::runtime_error("boom"));
    SetApplicationExceptionHandler({});
    EXPECT_EQ(seen, "boom");
}

TEST(WinSockErrorTest, ErrnoValuesMapToWinSockNumbers)
{
    const struct {
        int Errno;
        int Expected;
    } cases[] = {
        {EWOULDBLOCK, 10035}, {EAGAIN, 10035},     {EINPROGRESS, 10035}, {ECONNREFUSED, 10061},
        {ENOTCONN, 10057},    {ECONNRESET, 10054}, {EPIPE, 10054},       {ETIMEDOUT, 10060},
        {EADDRINUSE, 10048},  {ENOTSOCK, 10038},   {ENOENT, WSASYSCALLFAILURE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WinSock::ErrnoToWinSock(c.Errno), c.Expected) << "errno " << c.Errno;
}

TEST(WinSockStartupTest, CallsNeedAStartupAndStartupsAreCounted)
{
    // This is a plain test, not the fixture, so no startup is active: socket calls fail until
    // WSAStartup is called.
    ASSERT_EQ(WinSock::StartupCount(), 0);
    EXPECT_EQ(WinSock::socket(WINSOCK_AF_INET, WINSOCK_SOCK_STREAM, 6), INVALID_SOCKET);
    EXPECT_EQ(WinSock::WSAGetLastError(), 10093);
    WSADATA data;
    WinSock::WSAStartup(0x0101, data);
    WinSock::WSAStartup(0x0101, data);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(WinSock::StartupCount(), 2);
    // Two startups need two cleanups; a third cleanup finds none left and fails.
    EXPECT_EQ(WinSock::WSACleanup(), 0);
    EXPECT_EQ(WinSock::WSACleanup(), 0);
    EXPECT_EQ(WinSock::WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WinSock::StartupCount(), 0);
}

TEST_F(WinSockTest, ConnectReadAndCloseNotices)
{
    TScriptedPeer peer;
    // The pauses let the socket report the arrival of "a" on its own before "b" and the close
    // arrive.
    peer.Send("a").Pause(30).Send("b").Pause(30).Close();
    const TSocket socket = ConnectTo(peer.Port());
    ASSERT_TRUE(Window.PumpFor(2, 2000));
    EXPECT_EQ(Events()[0], FD_CONNECT);
    EXPECT_EQ(WSAGETSELECTERROR(Window.Messages[0].LParam), 0);
    EXPECT_EQ(Window.Messages[0].WParam, uintptr_t(socket));
    EXPECT_EQ(Events()[1], FD_READ);

    // Unread, the second byte and the close bring no further notice.
    QElapsedTimer clock;
    clock.start();
    int queued = 0;
    // Waits until the peer has finished, so "b" and the close have arrived. The 2 queued bytes
    // show the data is there even though no third notice came.
    while (peer.Finished() == 0 && clock.elapsed() < 2000)
        PumpBriefly(5);
    ioctl(socket, FIONREAD, &queued);
    EXPECT_EQ(queued, 2);
    PumpBriefly(20);
    EXPECT_EQ(Window.Messages.size(), 2u);

    // Reading allows the next notice: data remains, then the close.
    char buffer[4];
    // A recv that leaves data queued allows another FD_READ. A MSG_PEEK read does not consume, so
    // the same byte is then read again for real.
    EXPECT_EQ(WinSock::recv(socket, buffer, 1, 0), 1);
    ASSERT_TRUE(Window.PumpFor(3, 2000));
    EXPECT_EQ(Events()[2], FD_READ);
    EXPECT_EQ(WinSock::recv(socket, buffer, 4, WinSock::MSG_PEEK_FLAG), 1);
    EXPECT_EQ(WinSock::recv(socket, buffer, 4, 0), 1);
    // The close notice comes only once the data is drained, with no error, and recv then returns
    // 0.
    ASSERT_TRUE(Window.PumpFor(4, 2000));
    EXPECT_EQ(Events()[3], FD_CLOSE);
    EXPECT_EQ(WSAGETSELECTERROR(Window.Messages[3].LParam), 0);
    EXPECT_EQ(WinSock::recv(socket, buffer, 4, 0), 0);
    EXPECT_EQ(WinSock::closesocket(socket), 0);
}

TEST_F(WinSockTest, ResetArrivesAsCloseWithTheResetError)
{
    TScriptedPeer peer;
    // The pause lets FD_CONNECT arrive first, so the reset is the second notice.
    peer.Pause(30).Reset();   // after the connect notice
    const TSocket socket = ConnectTo(peer.Port());
    ASSERT_TRUE(Window.PumpFor(2, 2000));
    EXPECT_EQ(Events()[1], FD_CLOSE);
    EXPECT_EQ(WSAGETSELECTERROR(Window.Messages[1].LParam), WSAECONNRESET);
    WinSock::closesocket(socket);
}

TEST_F(WinSockTest, RefusedConnectArrivesAsConnectNoticeWithError)
{
    const TSocket socket = ConnectTo(TScriptedPeer::ClosedPort());
    ASSERT_TRUE(Window.PumpFor(1, 2000));
    EXPECT_EQ(Events()[0], FD_CONNECT);
    // The refusal comes as FD_CONNECT carrying 10061, the number ECONNREFUSED maps to in the errno
    // test, and no further notice follows.
    EXPECT_EQ(WSAGETSELECTERROR(Window.Messages[0].LParam), 10061);
    PumpBriefly(20);
    EXPECT_EQ(Window.Messages.size(), 1u);
    WinSock::closesocket(socket);
}

TEST_F(WinSockTest, SendAndRecvReportWinSockErrors)
{
    const TSocket socket = WinSock::socket(WINSOCK_AF_INET, WINSOCK_SOCK_STREAM, 6);
    ASSERT_EQ(WinSock::WSAAsyncSelect(socket, &Window.Window, 1125, 61), 0);
    char byte = 0;
    // The socket never connected, so both directions fail with WSAENOTCONN.
    EXPECT_EQ(WinSock::recv(socket, &byte, 1, WinSock::MSG_PEEK_FLAG), SOCKET_ERROR);
    EXPECT_EQ(WinSock::WSAGetLastError(), WSAENOTCONN);
    EXPECT_EQ(WinSock::send(socket, &byte, 1), SOCKET_ERROR);
    EXPECT_EQ(WinSock::WSAGetLastError(), WSAENOTCONN);   // never connected: not a reset
    EXPECT_EQ(WinSock::closesocket(socket), 0);
    // A second close of the same socket fails.
    EXPECT_EQ(WinSock::closesocket(socket), SOCKET_ERROR);
    EXPECT_EQ(WinSock::WSAGetLastError(), 10009);
}

TEST_F(WinSockTest, LookupAnswersWithTheAddressesOrAnError)
{
    std::vector<THostAddress> addresses;
    // The returned task handle comes back as the answer's WParam, and the error is carried in
    // LParam, as for socket events.
    const uintptr_t task = WinSock::WSAAsyncGetHostAddresses(&Window.Window, 1126, "localhost", addresses);
    ASSERT_TRUE(Window.PumpFor(1, 5000));
    EXPECT_EQ(Window.Messages[0].Msg, 1126u);
    EXPECT_EQ(Window.Messages[0].WParam, task);
    EXPECT_EQ(WSAGETSELECTERROR(Window.Messages[0].LParam), 0);
    const auto isLoopback4 = [](const THostAddress& A) {
        uint32_t address;
        // Copies the four address bytes into an integer to compare with inet_addr's value for
        // 127.0.0.1.
        std::memcpy(&address, A.Bytes, 4);
        return A.Family == WINSOCK_AF_INET && address == WinSock::inet_addr("127.0.0.1");
    };
    EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(), isLoopback4));

    // An IPv6 literal answers as itself.
    WinSock::WSAAsyncGetHostAddresses(&Window.Window, 1126, "::1", addresses);
    ASSERT_TRUE(Window.PumpFor(2, 5000));
    EXPECT_EQ(WSAGETSELECTERROR(Window.Messages[1].LParam), 0);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].Family, WINSOCK_AF_INET6);
    const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(addresses[0].Bytes, loopback6, 16), 0);

    WinSock::WSAAsyncGetHostAddresses(&Window.Window, 1126, "no such host", addresses);
    ASSERT_TRUE(Window.PumpFor(3, 5000));
    EXPECT_NE(WSAGETSELECTERROR(Window.Messages[2].LParam), 0);
    EXPECT_TRUE(addresses.empty());
}

TEST_F(WinSockTest, CanceledLookupOrDestroyedWindowGetsNothing)
{
    std::vector<THostAddress> addresses;
    const uintptr_t canceled = WinSock::WSAAsyncGetHostAddresses(&Window.Window, 1126, "localhost", addresses);
    // A canceled lookup, and one whose window is destroyed before it answers, must both stay
    // silent.
    EXPECT_EQ(WinSock::WSACancelAsyncRequest(canceled), 0);
    {
        TRecordingWindow doomed;
        WinSock::WSAAsyncGetHostAddresses(&doomed.Window, 1126, "localhost", addresses);
    }
    // A later lookup on the live window answers; the two before it never do.
    const uintptr_t live = WinSock::WSAAsyncGetHostAddresses(&Window.Window, 1127, "localhost", addresses);
    ASSERT_TRUE(Window.PumpFor(1, 5000));
    PumpBriefly(30);
    ASSERT_EQ(Window.Messages.size(), 1u);
    EXPECT_EQ(Window.Messages[0].WParam, live);
}
