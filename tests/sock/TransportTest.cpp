/*
 * Tests TPowersock over plain loopback connections to a scripted peer: how ReadLn splits lines and
 * where its length limit lies, how time limits and Abort end reads and sends, which errors follow
 * a disconnect or a peer reset, how Transaction parses reply codes and reports status texts, the
 * size limits of Write, and the chunking, progress and stall timeout of SendStream. The fixture
 * gives each test one peer and one socket. Table-driven tests make a fresh peer and socket for
 * each row, because a row may close its connection. NthField's field splitting is checked at the
 * end.
 */
#include "SockTesting.h"

#include <algorithm>
#include <chrono>

namespace {

class TransportTest : public testing::Test {
protected:
    // Connects Sock to a peer running Script.
    void Open(const std::function<void(TScriptedPeer&)>& Script)
    {
        // The peer's script is built first, and only then does the socket connect to the peer's
        // port.
        Script(Peer);
        ConnectTo(Sock, Peer);
    }

    TScriptedPeer Peer;
    TTestSock Sock;
};

// A memory stream that records the size of every read.
class TRecordingStream : public TMemoryStream {
public:
    int64_t Read(void* Buffer, int64_t Count) override
    {
        // Records the count actually returned, which can be smaller than Count near the end of the
        // stream.
        const int64_t got = TMemoryStream::Read(Buffer, Count);
        Reads.push_back(got);
        return got;
    }
    std::vector<int64_t> Reads;
};

// Cycles through 23 values starting at 'a'; the period differs from the chunk sizes, so a
// misplaced chunk shows up in the comparison.
std::string Pattern(size_t Size)
{
    std::string bytes(Size, '\0');
    for (size_t i = 0; i < Size; ++i)
        bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

}  // namespace

TEST_F(TransportTest, ReadLnReturnsExactlyOneLineAsReceived)
{
    // Each case gets its own peer and socket, since some cases close the connection partway
    // through.
    for (const auto& c : ReadLnCases()) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer casePeer;
        c.Script(casePeer);
        TTestSock caseSock;
        ConnectTo(caseSock, casePeer);
        for (const std::string& line : c.Lines)
            EXPECT_EQ(caseSock.ReadLn(), line);
    }
}

TEST_F(TransportTest, OverLongLineIsARangeErrorWithoutOverrun)
{
    Open([](TScriptedPeer& P) { P.Send(std::string(70000, 'x')); });
    // 70000 bytes with no line end are more than the 65536-byte line limit allows.
    EXPECT_EQ(MessageOf<ERangeError>([&] { Sock.ReadLn(); }), "The server sent a line longer than 65536 bytes");
}

TEST_F(TransportTest, LongestLineThatFitsIsReturned)
{
    Open([](TScriptedPeer& P) { P.Send(std::string(65535, 'x') + "\r\n"); });
    // 65535 bytes plus CR LF come back whole, 65537 bytes in all.
    EXPECT_EQ(Sock.ReadLn().size(), 65537u);
}

TEST_F(TransportTest, SilentPeerEndsReadLnByTheTimeLimit)
{
    Open([](TScriptedPeer&) {});
    Sock.TimeOut = 50;
    EXPECT_EQ(MessageOf<EAbortError>([&] { Sock.ReadLn(); }), "Socket readln aborted");
    // Canceled is cleared once a timeout has ended the read.
    EXPECT_FALSE(Sock.Canceled);
}

TEST_F(TransportTest, AbortFromATimerHandlerEndsReadLnAndTheNextStartsClean)
{
    Open([](TScriptedPeer& P) { P.ExpectLine().Send("250 late\r\n"); });
    // With no time limit, only the Abort fired by the timer can end the read.
    Sock.TimeOut = 0;
    {
        // The timer lives only in this block, so it cannot fire Abort again during the next
        // ReadLn.
        TTimedAction abort(30, [&] { Sock.Abort(); });
        EXPECT_EQ(MessageOf<EAbortError>([&] { Sock.ReadLn(); }), "Socket readln aborted");
    }
    EXPECT_FALSE(Sock.Canceled);
    Sock.Writeln("NOOP");
    // The reply is sent only after NOOP arrives, so reading it shows the abort left no stale state
    // behind.
    EXPECT_EQ(Sock.ReadLn(), "250 late\r\n");
}

TEST_F(TransportTest, CanceledBeforeReadLnFailsAfterTheFirstRound)
{
    Open([](TScriptedPeer& P) { P.Send("250 OK\r\n"); });
    Sock.Abort();
    // "250 OK" is already waiting, yet a read that was canceled beforehand still fails after its
    // first round.
    EXPECT_EQ(MessageOf<EAbortError>([&] { Sock.ReadLn(); }), "Socket readln aborted");
    Sock.Abort();
    Sock.TimeOut = 0;   // nothing arrives either: it must still not wait
    TScriptedPeer silent;
    TTestSock other;
    // A second socket with a silent peer and no time limit: the earlier Abort is all that keeps
    // the read from waiting forever.
    ConnectTo(other, silent);
    other.TimeOut = 0;
    other.Abort();
    EXPECT_EQ(MessageOf<EAbortError>([&] { other.ReadLn(); }), "Socket readln aborted");
}

TEST_F(TransportTest, ReadLnOnAReplacedSocketIsAClearError)
{
    Open([](TScriptedPeer&) {});
    Sock.Disconnect();   // the fresh socket is not connected
    EXPECT_EQ(MessageOf<ESockError>([&] { Sock.ReadLn(); }), "10057:Socket is not connected");

    // Replaced by the peer's reset during the wait: the reset is the answer.
    TScriptedPeer resetting;
    // The reset comes 30 ms in, while ReadLn is already waiting, so the error from the reset is
    // what the read reports.
    resetting.Pause(30).Reset();
    TTestSock other;
    ConnectTo(other, resetting);
    other.TimeOut = 2000;
    EXPECT_EQ(MessageOf<ESockError>([&] { other.ReadLn(); }), "10054:Connection reset by peer");
}

TEST_F(TransportTest, SendingOnAReplacedSocketIsNotConnected)
{
    Open([](TScriptedPeer&) {});
    Sock.Disconnect();
    EXPECT_EQ(MessageOf<ESockError>([&] { Sock.Writeln("NOOP"); }), "10057:Socket is not connected");
    TMemoryStream stream;
    stream.SetSize(10);
    EXPECT_EQ(MessageOf<ESockError>([&] { Sock.SendStream(stream); }), "10057:Socket is not connected");
}

TEST_F(TransportTest, TransactionReadsTheReplyCode)
{
    const struct {
        const char* Reply;
        // ReplyNumber is 16-bit, so 32767 is its largest value; a leading field that is not a
        // number, is negative or does not fit in 32 bits gives 0.
        int16_t Number;
    } cases[] = {
        {"250 OK\r\n", 250},
        {"OK\r\n", 0},
        {"354\r\n", 354},
        {"32767 top\r\n", 32767},
        {"99999999999 not a 32-bit number\r\n", 0},
        {"-1 negative\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reply);
        TScriptedPeer casePeer;
        casePeer.ExpectLine().Send(c.Reply);
        TTestSock caseSock;
        ConnectTo(caseSock, casePeer);
        EXPECT_EQ(caseSock.Transaction("HELO me"), c.Reply);
        EXPECT_EQ(caseSock.LastReply, c.Reply);
        EXPECT_EQ(caseSock.ReplyNumber, c.Number);
        // 9 bytes are "HELO me\r\n".
        ASSERT_TRUE(casePeer.WaitForReceived(9, 2000));
        EXPECT_EQ(casePeer.Received(), "HELO me\r\n");
    }
}

TEST_F(TransportTest, TransactionsAgainstAPeerThatAnswersPerCommand)
{
    Open([](TScriptedPeer& P) {
        // Answer replies to each received line: HELO gets a two-line reply, QUIT gets 221 and
        // anything else gets 500.
        P.Send("220 ready\r\n").Answer([](const std::string& Line) -> std::string {
            if (Line.rfind("HELO ", 0) == 0)
                return "250-first\r\n250 last\r\n";
            return Line == "QUIT\r\n" ? "221 bye\r\n" : "500 what\r\n";
        });
    });
    EXPECT_EQ(Sock.ReadLn(), "220 ready\r\n");
    // Transaction returns only the first line of a multi-line reply; the second line stays queued
    // for the next ReadLn.
    EXPECT_EQ(Sock.Transaction("HELO me"), "250-first\r\n");
    EXPECT_EQ(Sock.ReadLn(), "250 last\r\n");
    Sock.Transaction("NOOP");
    EXPECT_EQ(Sock.ReplyNumber, 500);
    Sock.Transaction("QUIT");
    EXPECT_EQ(Sock.ReplyNumber, 221);
    EXPECT_EQ(Peer.Received(), "HELO me\r\nNOOP\r\nQUIT\r\n");
}

TEST_F(TransportTest, TransactionRangeErrorComesAfterTheReplyWasStoredAndReported)
{
    Open([](TScriptedPeer& P) { P.ExpectLine().Send("99999 big\r\n"); });
    // "99999" fits in 32 bits but not in the 16-bit ReplyNumber, which raises the range error, yet
    // only after the reply was stored and reported.
    EXPECT_EQ(MessageOf<ERangeError>([&] { Sock.Transaction("NOOP"); }), "Range check error");
    EXPECT_EQ(Sock.LastReply, "99999 big\r\n");
    EXPECT_EQ(Sock.LastStatus, "99999 big\r\n");
    EXPECT_EQ(Sock.ReplyNumber, 0);
}

TEST_F(TransportTest, TransactionWithTheEmptyReplyReportsNothing)
{
    Open([](TScriptedPeer& P) { P.ExpectLine().Close(); });
    // The preset 7 shows that an empty reply resets ReplyNumber to 0.
    Sock.ReplyNumber = 7;
    EXPECT_EQ(Sock.Transaction("QUIT"), "");
    EXPECT_EQ(Sock.ReplyNumber, 0);
    EXPECT_TRUE(Sock.Statuses.empty());
}

TEST_F(TransportTest, StatusTextsFollowTheReportLevel)
{
    const struct {
        int32_t Level;
        std::vector<std::string> Expected;
    } cases[] = {
        {0, {}},
        {1, {"250 OK\r\n"}},
        {4, {"Sending Buffer", "250 OK\r\n", "Request Close Socket"}},
        {8, {"Transaction", "Writeln", "Write", "Sending Buffer", "Timer On", "Timer Off", "ReadLn", "Timer On",
             "Timer Off", "250 OK\r\n", "Disconnecting", "Request Close Socket"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Level);
        TScriptedPeer casePeer;
        casePeer.ExpectLine().Send("250 OK\r\n");
        TTestSock caseSock;
        ConnectTo(caseSock, casePeer);
        caseSock.ReportLevel = c.Level;
        // Clearing after the connect drops whatever was reported while connecting, so only the
        // transaction and the disconnect are compared.
        caseSock.Statuses.clear();
        caseSock.LastStatus = "before";
        caseSock.Transaction("NOOP");
        caseSock.Disconnect();
        EXPECT_EQ(caseSock.Statuses, c.Expected);
        // LastStatus follows the last reported text and stays untouched when nothing is reported.
        EXPECT_EQ(caseSock.LastStatus, c.Expected.empty() ? "before" : c.Expected.back());
    }
}

TEST_F(TransportTest, RaisingStatusHandlerDoesNotFailTheOperation)
{
    Open([](TScriptedPeer& P) { P.ExpectLine().Send("250 OK\r\n"); });
    Sock.ReportLevel = 8;
    // The handler throws on every one of the many level-8 reports, yet the reply must still come
    // back.
    Sock.OnStatus = [](TComponent*, const std::string&) { throw Exception("status handler failed"); };
    EXPECT_EQ(Sock.Transaction("NOOP"), "250 OK\r\n");
}

TEST_F(TransportTest, WriteSendsUpToTheFirstNulAndAtMost65535Bytes)
{
    Open([](TScriptedPeer&) {});
    // Only "ab" is sent, since the text stops at the NUL, and the empty Write sends nothing.
    Sock.Write(std::string("ab\0cd", 5));
    Sock.Write("");
    ASSERT_TRUE(Peer.WaitForReceived(2, 2000));
    // 65536 bytes are one over the limit, while 65535 bytes still go out.
    EXPECT_EQ(MessageOf<ERangeError>([&] { Sock.Write(std::string(65536, 'y')); }), "Range check error");
    Sock.Write(std::string(65535, 'z'));
    ASSERT_TRUE(Peer.WaitForReceived(2 + 65535, 2000));
    EXPECT_EQ(Peer.Received(), "ab" + std::string(65535, 'z'));
    // 65534 bytes plus the CR LF added by Writeln make 65536, over the limit.
    EXPECT_EQ(MessageOf<ERangeError>([&] { Sock.Writeln(std::string(65534, 'w')); }), "Range check error");
}

TEST_F(TransportTest, SendBufferThatKeepsBlockingEndsByTheTimeLimit)
{
    // The peer reads nothing, so the socket's buffers fill and a later Write has to wait.
    Open([](TScriptedPeer& P) { P.Pause(10000); });   // reads nothing for a while
    Sock.TimeOut = 100;
    const std::string block(65535, 'q');
    std::string failure = NothingRaised;
    // Writes 65535-byte blocks until one raises, for at most 2000 rounds (about 131 MB).
    for (int round = 0; round < 2000 && failure == NothingRaised; ++round)
        failure = MessageOf<EAbortError>([&] { Sock.Write(block); });
    EXPECT_EQ(failure, "Socket send aborted");
    EXPECT_FALSE(Sock.Canceled);
}

TEST_F(TransportTest, SendStreamGoesOutInChunksWithProgress)
{
    Open([](TScriptedPeer&) {});
    TRecordingStream stream;
    const std::string bytes = Pattern(150000);
    stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    // Reads start from the beginning anyway: 65536 + 65536 + 18928 = 150000, the whole stream in
    // 64 KiB chunks.
    stream.SetPosition(1234);   // where the stream stands does not matter
    int packets = 0;
    Sock.OnPacketSent = [&](TObject* Sender) {
        EXPECT_EQ(Sender, &Sock);
        // Progress is reported during the send, and BytesSent never passes BytesTotal.
        EXPECT_LE(Sock.BytesSent, Sock.BytesTotal);
        ++packets;
    };
    Sock.SendStream(stream);
    EXPECT_EQ(stream.Reads, (std::vector<int64_t>{65536, 65536, 18928}));
    EXPECT_GE(packets, 3);
    EXPECT_EQ(Sock.BytesSent, 150000);
    EXPECT_EQ(Sock.BytesTotal, 150000);
    ASSERT_TRUE(Peer.WaitForReceived(bytes.size(), 5000));
    EXPECT_SAME_BYTES(bytes, Peer.Received());
}

TEST_F(TransportTest, SendStreamOfAnEmptyStream)
{
    Open([](TScriptedPeer&) {});
    TMemoryStream stream;
    int packets = 0;
    Sock.OnPacketSent = [&](TObject*) { ++packets; };
    // The preset 99 shows that an empty stream resets both counters to 0 and reports no packet.
    Sock.BytesSent = Sock.BytesTotal = 99;
    Sock.SendStream(stream);
    EXPECT_EQ(Sock.BytesSent, 0);
    EXPECT_EQ(Sock.BytesTotal, 0);
    EXPECT_EQ(packets, 0);
}

TEST_F(TransportTest, AbortDuringSendStream)
{
    Open([](TScriptedPeer& P) { P.Pause(10000); });   // takes nothing, so the send must wait
    TMemoryStream stream;
    // 64 MiB is far more than socket buffers can hold, so the send is still waiting when the timer
    // aborts it.
    stream.SetSize(64 << 20);
    TTimedAction abort(50, [&] { Sock.Abort(); });
    EXPECT_EQ(MessageOf<EAbortError>([&] { Sock.SendStream(stream); }), "Socket send aborted");
    EXPECT_FALSE(Sock.Canceled);
    // Some bytes went out before the abort, but not all of them.
    EXPECT_GT(Sock.BytesSent, 0);
    EXPECT_LT(Sock.BytesSent, Sock.BytesTotal);
}

TEST_F(TransportTest, PeerResetDuringSendStreamIsASocketError)
{
    // The peer takes 100000 bytes and then resets the connection.
    Open([](TScriptedPeer& P) { P.ExpectBytes(100000).Reset(); });
    TMemoryStream stream;
    stream.SetSize(64 << 20);
    const std::string failure = MessageOf<ESockError>([&] { Sock.SendStream(stream); });
    // The reset is met by the send itself, or it replaced the socket first.
    EXPECT_TRUE(failure == "10054:Connection reset by peer" || failure == "10057:Socket is not connected")
        << failure;
    EXPECT_LT(Sock.BytesSent, Sock.BytesTotal);
}

// A peer that stops taking data ends the upload after TimeOut without progress; one
// that keeps taking it, however slowly in all, does not.
TEST_F(TransportTest, SendStreamEndsWhenNoByteCanBeSentForTheTimeLimit)
{
    Open([](TScriptedPeer& P) { P.Pause(10000); });
    // The stall limit is 300 ms, while the peer sleeps for 10 s; the 5000 ms bound below proves
    // the error came from the limit and not from the peer waking up.
    Sock.TimeOut = 300;
    TMemoryStream stream;
    stream.SetSize(64 << 20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MessageOf<EAbortError>([&] { Sock.SendStream(stream); }),
              "Socket send timed out: the server took no data for 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000)) << "before the peer woke";
    EXPECT_FALSE(Sock.Canceled);
    EXPECT_LT(Sock.BytesSent, Sock.BytesTotal);

    TScriptedPeer slow;
    // Twelve rounds of a 200 ms pause followed by 2 MiB take 24 MiB in 2400 ms or more, longer in
    // all than the 1000 ms limit, but no single pause reaches it.
    for (int i = 0; i < 12; ++i)
        slow.Pause(200).ExpectBytes(2 << 20);
    slow.Discard();
    TTestSock other;
    ConnectTo(other, slow);
    other.TimeOut = 1000;
    TMemoryStream large;
    large.SetSize(24 << 20);
    const auto slowStart = std::chrono::steady_clock::now();
    other.SendStream(large);
    EXPECT_EQ(other.BytesSent, 24 << 20);
    EXPECT_GT(std::chrono::steady_clock::now() - slowStart, std::chrono::milliseconds(1000))
        << "the whole upload took longer than the limit, so only a stall counts";
}

// Fields are counted from 1: ("a:b:c", 2) gives "b", while N of 0 or less and N past the last
// field give "", and empty fields count, so ":x" field 2 is "x".
TEST(NthFieldTest, FieldsBetweenDelimiters)
{
    const struct {
        const char* Text;
        int32_t N;
        const char* Field;
    } cases[] = {
        {"a:b:c", 2, "b"}, {"a::c", 3, "c"}, {"a::c", 2, ""}, {"abc", 1, "abc"}, {"abc", 2, ""},
        {"", 1, ""},       {"", 3, ""},      {"a:b", 0, ""},  {"a:b", -1, ""}, {":x", 1, ""},
        {":x", 2, "x"},    {"a:b:", 3, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NthField(c.Text, ':', c.N), c.Field) << c.Text << " field " << c.N;
}
