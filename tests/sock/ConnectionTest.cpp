/*
 * Tests the socket component's connect, lookup, cancel, disconnect, accept and error paths against
 * a scripted local peer, a closed port, or a wait that gets no answer. Each test builds its own
 * TTestSock or TPowersock, and the fixture checks WinsockUsers is zero before and after, so every
 * component must be gone when a test ends. Failures are read through MessageOf with the expected
 * exception type. Event handlers count their calls in locals captured by reference. PumpUntil runs
 * the message loop until a condition holds, which is how events that arrive later, such as a
 * peer's close, are observed.
 */
#include "SockTesting.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

class ConnectionTest : public testing::Test {
protected:
    // Zero on entry means no component from an earlier test is still alive; TearDown repeats the
    // check so a leaked component fails the test that made it.
    void SetUp() override { ASSERT_EQ(WinsockUsers, 0); }
    void TearDown() override { EXPECT_EQ(WinsockUsers, 0); }
};

}  // namespace

TEST_F(ConnectionTest, DottedAddressConnectsWithoutLookup)
{
    // ConnectTo uses a dotted address, so no lookup is made and OnHostResolved stays at zero while
    // OnConnect fires once with the component itself as Sender.
    TScriptedPeer peer;
    TTestSock sock;
    int resolved = 0, connects = 0;
    sock.OnHostResolved = [&](TComponent*) { ++resolved; };
    sock.OnConnect = [&](TObject* Sender) {
        EXPECT_EQ(Sender, &sock);
        ++connects;
    };
    ConnectTo(sock, peer);
    EXPECT_TRUE(sock.Connected);
    EXPECT_EQ(resolved, 0);
    EXPECT_EQ(connects, 1);
    // RemoteAddress holds the address in the same byte order inet_addr returns, so the two compare
    // directly.
    EXPECT_EQ(sock.RemoteAddress.sin_addr, WinSock::inet_addr("127.0.0.1"));
}

TEST_F(ConnectionTest, NameIsLookedUpThenConnected)
{
    TScriptedPeer peer;
    TTestSock sock;
    int resolved = 0;
    sock.OnHostResolved = [&](TComponent*) { ++resolved; };
    // A name, unlike a dotted address, goes through a lookup first, so OnHostResolved fires
    // exactly once before the connect.
    sock.Host = "localhost";
    sock.Port = peer.Port();
    sock.TimeOut = 5000;
    sock.Connect();
    EXPECT_TRUE(sock.Connected);
    EXPECT_EQ(resolved, 1);
    EXPECT_EQ(sock.RemoteAddress.sin_addr, WinSock::inet_addr("127.0.0.1"));
}

TEST_F(ConnectionTest, HostWithoutAddressGoesThroughOnInvalidHostOnce)
{
    const struct {
        const char* Host;
    } cases[] = {{"0.0.0.0"}, {"no such host"}, {""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Host);
        TTestSock sock;
        sock.Host = c.Host;
        sock.TimeOut = 5000;
        // With no OnInvalidHost handler set, the failure comes at once.
        EXPECT_EQ(MessageOf<ESockError>([&] { sock.Connect(); }), "Null Remote Address");

        int calls = 0;
        sock.OnInvalidHost = [&](bool& Handled) {
            ++calls;
            Handled = true;   // without correcting Host: one more attempt, then failure
        };
        EXPECT_EQ(MessageOf<ESockError>([&] { sock.Connect(); }), "Null Remote Address");
        // One call shows the handler is offered a single chance per Connect rather than being
        // asked again in a loop.
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(ConnectionTest, OnInvalidHostMayCorrectTheHost)
{
    TScriptedPeer peer;
    TTestSock sock;
    sock.Host = "0.0.0.0";
    sock.Port = peer.Port();
    // The handler may replace Host; setting Handled makes Connect retry with the corrected value,
    // which here reaches the peer.
    sock.OnInvalidHost = [&](bool& Handled) {
        sock.Host = "127.0.0.1";
        Handled = true;
    };
    sock.Connect();
    EXPECT_TRUE(sock.Connected);
}

TEST_F(ConnectionTest, ClosedPortFailsTheConnectAndTheNextConnectWorks)
{
    TTestSock sock;
    int failures = 0;
    sock.OnConnectionFailed = [&](TObject*) { ++failures; };
    sock.Host = "127.0.0.1";
    // Nothing listens on ClosedPort, so the connect is refused, OnConnectionFailed fires once and
    // the component stays unconnected.
    sock.Port = TScriptedPeer::ClosedPort();
    sock.TimeOut = 5000;
    EXPECT_EQ(MessageOf<ESockError>([&] { sock.Connect(); }), "Connection Failed");
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(sock.Connected);

    // The component connects once something listens.
    TScriptedPeer peer;
    // The same component, after a failed connect, connects normally once the port has a listener.
    sock.Port = peer.Port();
    sock.Connect();
    EXPECT_TRUE(sock.Connected);
}

TEST_F(ConnectionTest, ConnectedComponentRefusesASecondConnectBeforeAnyLookup)
{
    TScriptedPeer peer;
    TTestSock sock;
    ConnectTo(sock, peer);
    sock.ReportLevel = 8;
    // Statuses is cleared after the first connect so only the second Connect's statuses are
    // counted; no "Resolve Host" among them shows the refusal comes before the new Host is looked
    // up.
    sock.Statuses.clear();
    sock.Host = "localhost";
    EXPECT_EQ(MessageOf<ESockError>([&] { sock.Connect(); }), "Already connected");
    EXPECT_EQ(std::count(sock.Statuses.begin(), sock.Statuses.end(), "Resolve Host"), 0);
}

TEST_F(ConnectionTest, OnlyTheLow16BitsOfThePortCount)
{
    TScriptedPeer peer;
    peer.Send("hello\r\n");
    TTestSock sock;
    sock.Host = "127.0.0.1";
    // Port holds more than 16 bits; only the low 16 are used, so 65536 plus the peer's port still
    // reaches the peer and its greeting is read.
    sock.Port = 65536 + peer.Port();   // as 65561 means port 25
    sock.TimeOut = 5000;
    sock.Connect();
    EXPECT_EQ(sock.ReadLn(), "hello\r\n");
}

TEST_F(ConnectionTest, TimeLimitsEndWaitsThatGetNoAnswer)
{
    TScriptedPeer peer;
    const struct {
        const char* Host;
        const char* Expected;
    } cases[] = {
        {"localhost", "Host Lookup Timed Out"},
        {"127.0.0.1", "Connection Timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Host);
        TTestSock sock;
        int failures = 0;
        sock.OnConnectionFailed = [&](TObject*) { ++failures; };
        sock.Host = c.Host;
        sock.Port = peer.Port();
        // With 50 ms and no answers delivered, a name times out in the lookup and a dotted address
        // in the connect; both set TimedOut and Canceled.
        sock.TimeOut = 50;
        TSwallowMessages noAnswer(sock.WindowHandle());
        EXPECT_EQ(MessageOf<ESockError>([&] { sock.Connect(); }), c.Expected);
        EXPECT_TRUE(sock.TimedOut);
        EXPECT_TRUE(sock.Canceled);
        // OnConnectionFailed fires only when the connect stage timed out, not when the lookup did.
        EXPECT_EQ(failures, c.Expected == std::string("Connection Timed out") ? 1 : 0);
    }
}

TEST_F(ConnectionTest, AbortFromATimerHandlerCancelsTheWait)
{
    TScriptedPeer peer;
    const struct {
        const char* Host;
        const char* Expected;
    } cases[] = {
        {"localhost", "Host Lookup Canceled"},
        {"127.0.0.1", "Connection Canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Host);
        TTestSock sock;
        sock.Host = c.Host;
        sock.Port = peer.Port();
        sock.TimeOut = 0;   // no limit: only the Abort ends it
        TSwallowMessages noAnswer(sock.WindowHandle());
        // The timer calls Abort after 30 ms while Connect waits with no limit, so Canceled is set
        // but TimedOut is not.
        TTimedAction abort(30, [&] { sock.Abort(); });
        EXPECT_EQ(MessageOf<ESockError>([&] { sock.Connect(); }), c.Expected);
        EXPECT_TRUE(sock.Canceled);
        EXPECT_FALSE(sock.TimedOut);
    }
}

TEST_F(ConnectionTest, CanceledLeftByAConnectTimeOutStopsTheNextWrite)
{
    TScriptedPeer peer;
    TTestSock sock;
    sock.Host = "127.0.0.1";
    sock.Port = peer.Port();
    sock.TimeOut = 50;
    {
        // The scope ends the withholding of messages once Connect has failed, so the later Write
        // runs with a normal message flow.
        TSwallowMessages noAnswer(sock.WindowHandle());
        EXPECT_EQ(MessageOf<ESockError>([&] { sock.Connect(); }), "Connection Timed out");
    }
    // The Canceled flag left by the timeout makes the next Write fail with EAbortError, and that
    // failure clears the flag again.
    EXPECT_EQ(MessageOf<EAbortError>([&] { sock.Write("MAIL\r\n"); }), "Socket send aborted");
    EXPECT_FALSE(sock.Canceled);
}

TEST_F(ConnectionTest, HostThatDoesNotFitTheBufferIsRefused)
{
    TTestSock sock;
    sock.Host = std::string(65537, 'a');
    // A host of 65537 characters is refused with ERangeError rather than a socket error.
    EXPECT_EQ(MessageOf<ERangeError>([&] { sock.Connect(); }), "Host name too long");
}

TEST_F(ConnectionTest, CheckConnectionGivesTheHandlerOneChance)
{
    TScriptedPeer peer;
    TTestSock sock;
    // The ESockError handler comes before the Exception one so a socket error is caught there and
    // reported as a failure; only a plain Exception with "Not Connected" passes.
    try {
        sock.CheckConnection();
        ADD_FAILURE() << "no exception";
    } catch (const ESockError&) {
        ADD_FAILURE() << "a socket error, not the base exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Not Connected");
    }

    int calls = 0;
    // This handler sets Handled without connecting; CheckConnection calls it once and still
    // throws.
    sock.OnConnectionRequired = [&](bool& Handled) {
        ++calls;
        Handled = true;   // claims to have connected but did not
    };
    EXPECT_EQ(MessageOf<Exception>([&] { sock.CheckConnection(); }), "Not Connected");
    EXPECT_EQ(calls, 1);

    // This handler really connects, so CheckConnection returns normally.
    sock.OnConnectionRequired = [&](bool& Handled) {
        ConnectTo(sock, peer);
        Handled = true;
    };
    sock.CheckConnection();
    EXPECT_TRUE(sock.Connected);
}

TEST_F(ConnectionTest, DisconnectClosesAndOpensAFreshSocket)
{
    TScriptedPeer peer;
    TTestSock sock;
    int disconnects = 0;
    sock.OnDisconnect = [&](TObject*) { ++disconnects; };
    ConnectTo(sock, peer);
    sock.ReportLevel = 4;
    // Statuses is cleared after connecting so the single expected status comes from Disconnect
    // alone.
    sock.Statuses.clear();
    sock.Disconnect();
    EXPECT_FALSE(sock.Connected);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(sock.Statuses, std::vector<std::string>{"Request Close Socket"});
    // Waits until the peer has finished its first connection before the same component connects
    // again.
    EXPECT_TRUE(peer.WaitForFinished(1, 2000));
    ConnectTo(sock, peer);   // the fresh socket is ready at once
    EXPECT_TRUE(sock.Connected);
}

TEST_F(ConnectionTest, RaisingOnDisconnectStillLeavesAFreshSocket)
{
    TScriptedPeer peer;
    TTestSock sock;
    // The handler's exception reaches the caller of Disconnect, yet the component is left able to
    // connect again.
    sock.OnDisconnect = [](TObject*) { throw Exception("handler failed"); };
    ConnectTo(sock, peer);
    EXPECT_EQ(MessageOf<Exception>([&] { sock.Disconnect(); }), "handler failed");
    sock.OnDisconnect = nullptr;
    ConnectTo(sock, peer);
    EXPECT_TRUE(sock.Connected);
}

TEST_F(ConnectionTest, PeerCloseWhileIdleClosesTheSocket)
{
    TScriptedPeer peer;
    // The peer closes without sending anything; PumpUntil runs the loop until OnDisconnect fires
    // and the component is unconnected.
    peer.Close();
    TTestSock sock;
    int disconnects = 0;
    sock.OnDisconnect = [&](TObject*) { ++disconnects; };
    ConnectTo(sock, peer);
    EXPECT_TRUE(PumpUntil([&] { return disconnects == 1; }));
    EXPECT_FALSE(sock.Connected);
}

TEST_F(ConnectionTest, PeerCloseWithUnreadBytesKeepsTheConnection)
{
    TScriptedPeer peer;
    peer.Send("221 bye\r\n").Close();
    TTestSock sock;
    int disconnects = 0;
    sock.OnDisconnect = [&](TObject*) { ++disconnects; };
    ConnectTo(sock, peer);
    // Waits until the peer has sent and closed, so the close is already pending when ReadLn runs.
    ASSERT_TRUE(peer.WaitForFinished(1, 2000));
    EXPECT_EQ(sock.ReadLn(), "221 bye\r\n");
    EXPECT_TRUE(PumpUntil([&] { return disconnects == 1; }));   // the close comes once the bytes are read
}

TEST_F(ConnectionTest, DestroyingAConnectedComponentFiresNothing)
{
    TScriptedPeer peer;
    int fired = 0;
    {
        TPowersock sock;
        ConnectTo(sock, peer);
        sock.ReportLevel = 8;
        // The handlers are attached while connected and the component is then destroyed; neither a
        // status nor a disconnect event fires, yet the peer still sees its connection end.
        sock.OnStatus = [&](TComponent*, const std::string&) { ++fired; };
        sock.OnDisconnect = [&](TObject*) { ++fired; };
    }
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(peer.WaitForFinished(1, 2000));
}

TEST_F(ConnectionTest, SocketServicesStartWithTheFirstAndStopWithTheLastComponent)
{
    // StartupCount shows the socket services start with the first live component and stop only
    // when the last one is gone; WinsockInfo is filled only in the component that did the startup,
    // so the second has no entries.
    ASSERT_EQ(WinSock::StartupCount(), 0);
    auto first = std::make_unique<TPowersock>();
    auto second = std::make_unique<TPowersock>();
    EXPECT_EQ(WinsockUsers, 2);
    EXPECT_EQ(WinSock::StartupCount(), 1);
    ASSERT_EQ(first->WinsockInfo.Count(), 6);
    EXPECT_EQ(first->WinsockInfo[0], "Version= 1.1");
    EXPECT_EQ(first->WinsockInfo[1], "High Version= 1.1");
    EXPECT_EQ(first->WinsockInfo[5], "Max Udp pack size= 65507");
    EXPECT_EQ(second->WinsockInfo.Count(), 0);
    first.reset();
    EXPECT_EQ(WinSock::StartupCount(), 1);
    second.reset();
    EXPECT_EQ(WinsockUsers, 0);
    EXPECT_EQ(WinSock::StartupCount(), 0);
    TPowersock again;   // a later component starts them again
    EXPECT_EQ(WinSock::StartupCount(), 1);
    EXPECT_EQ(again.WinsockInfo.Count(), 6);
}

TEST_F(ConnectionTest, ThousandConnectDisconnectCyclesLeakNoDescriptor)
{
    TScriptedPeer peer;
    // The descriptor count is taken before the component exists and compared after it is
    // destroyed, so the component's own socket is not counted as a leak.
    const int before = OpenDescriptors();
    {
        TPowersock sock;
        for (int cycle = 0; cycle < 1000; ++cycle) {
            ConnectTo(sock, peer);
            sock.Disconnect();
            // The peer serves one connection at a time; running ahead of it fills its
            // listen queue, and a dropped connection request is retried only after 1 s.
            ASSERT_TRUE(peer.WaitForFinished(cycle + 1, 2000));
        }
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ConnectionTest, SocketWindowPassesOnlyHighMessagesToTheComponent)
{
    TTestSock sock;
    sock.Succeeded = false;
    // Message 1124 is posted to the socket window and must not reach the component, so Succeeded
    // stays false.
    PostMessage(sock.WindowHandle(), 1124, 0, 0);
    // The marker is posted after 1124, so once it is seen the first message has already been
    // handled.
    bool markerSeen = false;   // posted messages arrive in order
    TMessageWindow marker("MarkerClass", [](HWND Window, unsigned, uintptr_t, intptr_t) -> intptr_t {
        *static_cast<bool*>(Window->Owner) = true;
        return 0;
    });
    marker.Owner = &markerSeen;
    PostMessage(&marker, 1, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return markerSeen; }));
    EXPECT_FALSE(sock.Succeeded);

    // Message 1130 does reach the component and sets Succeeded, without connecting or marking the
    // wait done.
    PostMessage(sock.WindowHandle(), 1130, 0, 0);   // neither a notice nor a lookup answer
    EXPECT_TRUE(PumpUntil([&] { return sock.Succeeded; }));
    EXPECT_FALSE(sock.Connected);
    EXPECT_FALSE(sock.WaitDone);
}

TEST_F(ConnectionTest, AcceptEndsOnCancelOrTakesTheWaitingConnection)
{
    TTestSock sock;
    // With nothing to accept, the timer's Abort after 20 ms ends Accept with "Accepting Canceled".
    TTimedAction abort(20, [&] { sock.Abort(); });
    EXPECT_EQ(MessageOf<ESockError>([&] { sock.Accept(); }), "Accepting Canceled");
    EXPECT_TRUE(sock.Canceled);

    // A listening socket with a client waiting, and a finished wait.
    TTestSock listener;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // sin_port is zero from the value initialisation, so bind takes a free port, which getsockname
    // then reads back for the client.
    ASSERT_EQ(bind(listener.SocketHandle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.SocketHandle, 1), 0);
    getsockname(listener.SocketHandle, reinterpret_cast<sockaddr*>(&address), &size);
    TTestSock client;
    client.Host = "127.0.0.1";
    client.Port = ntohs(address.sin_port);
    client.Connect();
    // Posting WM_LOOKUP_DONE ends the listener's wait, so Accept takes the client already queued
    // by listen.
    PostMessage(listener.WindowHandle(), WM_LOOKUP_DONE, 0, 0);
    const uint16_t accepted = listener.Accept();
    EXPECT_NE(accepted, NO_SOCKET);
    EXPECT_EQ(listener.RemoteAddress.sin_addr, WinSock::inet_addr("127.0.0.1"));
    // The accepted handle belongs to the caller and is closed here; zero means the close
    // succeeded.
    EXPECT_EQ(WinSock::closesocket(accepted), 0);
}

TEST(SocketErrorTest, LookupErrorMessageAndCheckSocketError)
{
    TTestSock sock;
    const struct {
        int Error;
        const char* Text;   // nullptr: passed over in silence
    } cases[] = {
        {10061, "10061:Connection refused"},
        {10004, "10004:Interrupted system call"},
        {11004, "11004:Valid name, no data record of requested type"},
        {10100, "Unknown Error No. 10100"},
        {10035, nullptr},
        {10000, nullptr},
        {5, nullptr},
        {0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        // CheckSocketError reads the last error set here; known codes throw "number:text", an
        // unlisted one throws "Unknown Error No. n", and the nullptr cases return without
        // throwing.
        WinSock::WSASetLastError(c.Error);
        if (c.Text == nullptr) {
            EXPECT_NO_THROW(sock.CheckSocketError(WSAEWOULDBLOCK));
            continue;
        }
        EXPECT_EQ(sock.LookupErrorMessage(static_cast<uint16_t>(c.Error)), c.Text);
        EXPECT_EQ(MessageOf<ESockError>([&] { sock.CheckSocketError(WSAEWOULDBLOCK); }), c.Text);
    }
    // Pins the position of 11004 in SocketErrorTable, so reordering the table fails this test.
    EXPECT_EQ(SocketErrorTable[49].Number, 11004);
}
