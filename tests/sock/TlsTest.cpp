// TLS on the socket component against the scripted peer as a TLS server, with
// certificates the tests make and trust.
#include "SockTesting.h"

#include "TestCertificates.h"

#include <algorithm>
#include <memory>

namespace {

class TlsTest : public testing::Test {
protected:
    // The certificates are made once for the whole suite, and Trust is built from them; teardown
    // resets Trust before Certs, the reverse order.
    static void SetUpTestSuite()
    {
        Certs = std::make_unique<TTestCertificates>();
        Trust = std::make_unique<TTrustedCa>(*Certs);
    }
    static void TearDownTestSuite()
    {
        Trust.reset();
        Certs.reset();
    }

    // The peer greets, waits for the request line and answers the handshake with Pair.
    static TScriptedPeer& Greet(TScriptedPeer& P, const TTestCertificates::TPair& Pair)
    {
        // The peer sends the greeting, waits for one line (the STARTTLS request) and then runs the
        // server side of the handshake with Pair.
        return P.Send("220 ready\r\n").ExpectLine().StartTls(Pair);
    }

    // Connects to Peer by Host, reads the greeting, asks for TLS and starts it.
    static void Secure(TTestSock& Sock, const TScriptedPeer& Peer, const std::string& Host = "127.0.0.1")
    {
        Sock.Host = Host;
        Sock.Port = Peer.Port();
        Sock.TimeOut = 5000;
        Sock.Connect();
        ASSERT_EQ(Sock.ReadLn(), "220 ready\r\n");
        Sock.Writeln("STARTTLS");
        // Writeln must come before StartTLS because the peer only begins its handshake after it
        // has received the request line.
        Sock.StartTLS();
    }

    // A row of the certificate tables: the peer answers the handshake with Pair and
    // greets again over TLS; the socket is pinned to Pin ("" for none).
    struct TRow {
        TScriptedPeer Peer;
        TTestSock Sock;
        // Peer and Sock live inside the row, so each table row gets a fresh connection that is
        // torn down at the end of its loop iteration.
        TRow(const TTestCertificates::TPair& Pair, const std::string& Pin)
        {
            Greet(Peer, Pair).Send("220 secure\r\n");
            Sock.TLSFingerprint = Pin;
        }
    };

    static std::unique_ptr<TTestCertificates> Certs;
    static std::unique_ptr<TTrustedCa> Trust;
};

std::unique_ptr<TTestCertificates> TlsTest::Certs;
std::unique_ptr<TTrustedCa> TlsTest::Trust;

// Fills the bytes with a cycle of 53 values starting at 'A', so index 53 gives 'A' again; a
// dropped or repeated chunk therefore changes the bytes.
std::string Pattern(size_t Size)
{
    std::string bytes(Size, '\0');
    for (size_t i = 0; i < Size; ++i)
        bytes[i] = static_cast<char>('A' + i % 53);
    return bytes;
}

std::string WithoutColons(std::string Text)
{
    // Turns a fingerprint such as "AB:CD" into "ABCD", the form in which the refusal message
    // prints it.
    Text.erase(std::remove(Text.begin(), Text.end(), ':'), Text.end());
    return Text;
}

}  // namespace

TEST_F(TlsTest, LinesBothWaysAfterTheHandshake)
{
    TScriptedPeer peer;
    // After the handshake the peer greets again, waits for EHLO and sends both reply lines in one
    // write.
    Greet(peer, Certs->Loopback).Send("220 secure\r\n").ExpectLine().Send("250-one\r\n250 two\r\n");
    TTestSock sock;
    Secure(sock, peer);
    EXPECT_TRUE(sock.TLSActive());
    const std::string description = sock.TLSDescription();
    // rfind with position 0 only matches at the start, so this checks that the description begins
    // with the protocol version.
    EXPECT_EQ(description.rfind("TLSv1.", 0), 0u) << description;
    EXPECT_NE(description.find("CN=localhost"), std::string::npos) << description;
    EXPECT_EQ(sock.ReadLn(), "220 secure\r\n");
    EXPECT_EQ(sock.Transaction("EHLO me"), "250-one\r\n");
    EXPECT_EQ(sock.ReplyNumber, 250);
    // Decrypted already with the first line: no notice will come for it.
    sock.TimeOut = 1000;
    EXPECT_EQ(sock.ReadLn(), "250 two\r\n");
    // 19 bytes are "STARTTLS\r\n" (10) plus "EHLO me\r\n" (9).
    ASSERT_TRUE(peer.WaitForReceived(19, 2000));
    EXPECT_EQ(peer.Received(), "STARTTLS\r\nEHLO me\r\n");
    EXPECT_EQ(peer.TlsSessions(), 1);
}

TEST_F(TlsTest, ReadLnOverTlsAnswersAsOverPlainSockets)
{
    // Reuses the plain-socket table; Greet returns the peer, so each case's script runs only after
    // the handshake.
    for (const auto& c : ReadLnCases()) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer;
        c.Script(Greet(peer, Certs->Loopback));
        TTestSock sock;
        Secure(sock, peer);
        for (const std::string& line : c.Lines)
            EXPECT_EQ(sock.ReadLn(), line);
    }
}

TEST_F(TlsTest, EveryLoopbackNameOfTheCertificateIsAccepted)
{
    // The Loopback certificate is checked under both the numeric and the named loopback host.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        TScriptedPeer peer;
        Greet(peer, Certs->Loopback).Send("220 secure\r\n");
        TTestSock sock;
        Secure(sock, peer, host);
        EXPECT_EQ(sock.ReadLn(), "220 secure\r\n");
    }
}

TEST_F(TlsTest, RefusedCertificatesSayWhyAndCloseTheConnection)
{
    const struct {
        const char* Name;
        const TTestCertificates::TPair& Pair;
        std::string Host;
        std::string Pin;
        std::string Failure;
    } cases[] = {
        {"expired", Certs->Expired, "127.0.0.1", "", "The server's certificate has expired"},
        {"another address", Certs->OtherName, "127.0.0.1", "",
         "The server's certificate was issued for another name than 127.0.0.1"},
        {"another name", Certs->OtherName, "localhost", "",
         "The server's certificate was issued for another name than localhost"},
        {"unknown issuer", Certs->Untrusted, "127.0.0.1", "",
         "The server's certificate is not trusted (unable to get local issuer certificate)"},
        {"self-signed", Certs->SelfSigned, "127.0.0.1", "",
         "The server's certificate is not trusted (self-signed certificate)"},
        {"another pin", Certs->Loopback, "127.0.0.1", Certs->SelfSigned.Fingerprint,
         "The server's certificate is not the pinned one (its SHA-256 fingerprint is "
             + WithoutColons(Certs->Loopback.Fingerprint) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRow row(c.Pair, c.Pin);
        // The text of the ESockError raised by Secure must match the row's reason word for word.
        EXPECT_EQ(MessageOf<ESockError>([&] { Secure(row.Sock, row.Peer, c.Host); }), c.Failure);
        EXPECT_FALSE(row.Sock.Connected);
        EXPECT_FALSE(row.Sock.TLSActive());
        // The peer's session ends and no TLS session was ever counted on its side, so the socket
        // closed the connection after refusing the certificate.
        EXPECT_TRUE(row.Peer.WaitForFinished(1, 2000));
        EXPECT_EQ(row.Peer.TlsSessions(), 0);
    }
}

TEST_F(TlsTest, APinnedCertificateIsAcceptedWhoeverIssuedIt)
{
    const struct {
        const char* Name;
        const TTestCertificates::TPair& Pair;
        std::string Pin;
    } cases[] = {
        {"self-signed, as openssl prints it", Certs->SelfSigned, "sha256 Fingerprint=" + Certs->SelfSigned.Fingerprint},
        {"unknown issuer, lower case without colons", Certs->Untrusted, [] {
             std::string pin = WithoutColons(Certs->Untrusted.Fingerprint);
             std::transform(pin.begin(), pin.end(), pin.begin(), [](unsigned char C) { return char(std::tolower(C)); });
             return pin;
         }()},
        {"issued for another name", Certs->OtherName, Certs->OtherName.Fingerprint},
        {"trusted anyway", Certs->Loopback, Certs->Loopback.Fingerprint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRow row(c.Pair, c.Pin);
        Secure(row.Sock, row.Peer);
        EXPECT_EQ(row.Sock.ReadLn(), "220 secure\r\n");
    }
}

TEST_F(TlsTest, AFingerprintThatIsNoneIsRefusedBeforeTheHandshake)
{
    // None of these is a valid fingerprint: "AB:CD" is far too short, the appended "00" adds a
    // byte, and 'X' is not a hex digit.
    const std::vector<std::string> pins = {"AB:CD", Certs->Loopback.Fingerprint + "00",
                                           "X" + Certs->Loopback.Fingerprint.substr(1)};
    for (const std::string& pin : pins) {
        SCOPED_TRACE(pin);
        TScriptedPeer peer;
        Greet(peer, Certs->Loopback);
        TTestSock sock;
        sock.TLSFingerprint = pin;
        EXPECT_EQ(MessageOf<ESockError>([&] { Secure(sock, peer); }), "Invalid certificate fingerprint: " + pin);
        EXPECT_FALSE(sock.Connected);
        EXPECT_TRUE(peer.WaitForFinished(1, 2000));
        // The peer received nothing after the request line, so the pin was rejected before any
        // handshake bytes were sent.
        EXPECT_EQ(peer.Received(), "STARTTLS\r\n");
    }
}

TEST_F(TlsTest, HandshakesThatEndEarlySayHow)
{
    const struct {
        const char* Name;
        std::function<void(TScriptedPeer&)> Script;
        std::string Failure;
    } cases[] = {
        {"closed", [](TScriptedPeer& P) { P.ExpectBytes(1).Close(); },
         "The server closed the connection during the TLS handshake"},
        {"reset", [](TScriptedPeer& P) { P.ExpectBytes(1).Reset(); }, "TLS handshake failed: 10054:Connection reset by peer"},
        {"answered in plain text", [](TScriptedPeer& P) { P.ExpectBytes(1).Send("500 what?\r\n"); },
         "TLS handshake failed: wrong version number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer;
        // Each script starts after the greeting and the STARTTLS line; ExpectBytes(1) waits for
        // the client's first handshake bytes.
        c.Script(peer.Send("220 ready\r\n").ExpectLine());
        TTestSock sock;
        EXPECT_EQ(MessageOf<ESockError>([&] { Secure(sock, peer); }), c.Failure);
        EXPECT_FALSE(sock.Connected);
        EXPECT_FALSE(sock.TLSActive());
    }
}

TEST_F(TlsTest, ASilentServerEndsTheHandshakeByTheTimeLimit)
{
    TScriptedPeer peer;
    peer.Send("220 ready\r\n").ExpectLine();
    TTestSock sock;
    ConnectTo(sock, peer);
    ASSERT_EQ(sock.ReadLn(), "220 ready\r\n");
    sock.Writeln("STARTTLS");
    // The limit is lowered only after the plain exchange, so connecting and reading the greeting
    // still use 5000 ms.
    sock.TimeOut = 100;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(MessageOf<ESockError>([&] { sock.StartTLS(); }), "TLS handshake timed out");
    // The lower bound is 90 rather than 100 to leave room for timer rounding.
    EXPECT_GE(clock.elapsed(), 90);
    EXPECT_FALSE(sock.Connected);
    // A timeout must not leave Canceled set behind for the next operation.
    EXPECT_FALSE(sock.Canceled);
}

TEST_F(TlsTest, BytesReceivedBeforeTheHandshakeAreDropped)
{
    TScriptedPeer peer;
    // The injected reply comes in the same segment as the answer to the request.
    peer.Send("220 ready\r\n").ExpectLine().Send("220 go ahead\r\n250 injected\r\n").StartTls(Certs->Loopback)
        .Send("250 real\r\n");
    TTestSock sock;
    ConnectTo(sock, peer);
    // The peer sends "220 go ahead" and "250 injected" together, so ReadLn returns only the first
    // line and the plain-text remainder is left buffered.
    ASSERT_EQ(sock.ReadLn(), "220 ready\r\n");
    sock.Writeln("STARTTLS");
    ASSERT_EQ(sock.ReadLn(), "220 go ahead\r\n");
    sock.StartTLS();
    // The first line read over TLS is "250 real", so the buffered "250 injected" was discarded
    // when TLS started.
    EXPECT_EQ(sock.ReadLn(), "250 real\r\n");
}

TEST_F(TlsTest, ALargeStreamArrivesIntact)
{
    // 3 MiB plus 17 bytes, so the size is not a whole number of chunks or records.
    const std::string bytes = Pattern(3 * 1024 * 1024 + 17);
    TScriptedPeer peer;
    Greet(peer, Certs->Loopback).ExpectBytes(bytes.size()).Send("250 stored\r\n");
    TTestSock sock;
    Secure(sock, peer);
    TMemoryStream stream;
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    sock.SendStream(stream);
    // BytesSent is 32-bit; 3 MiB + 17 fits easily.
    EXPECT_EQ(sock.BytesSent, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(sock.ReadLn(), "250 stored\r\n");
    // The 10 extra bytes are the "STARTTLS\r\n" request sent before the stream.
    ASSERT_TRUE(peer.WaitForReceived(10 + bytes.size(), 5000));
    EXPECT_SAME_BYTES("STARTTLS\r\n" + bytes, peer.Received());
}

TEST_F(TlsTest, AfterDisconnectTheNextConnectionIsPlainAgain)
{
    TScriptedPeer peer;
    Greet(peer, Certs->Loopback).Send("220 secure\r\n");
    TTestSock sock;
    Secure(sock, peer);
    EXPECT_EQ(sock.ReadLn(), "220 secure\r\n");
    sock.Disconnect();
    EXPECT_FALSE(sock.TLSActive());
    EXPECT_EQ(sock.TLSDescription(), "");
    // After Disconnect there is no connection, so StartTLS raises "Not Connected".
    EXPECT_EQ(MessageOf<ESockError>([&] { sock.StartTLS(); }), "Not Connected");

    TScriptedPeer plain;
    plain.Send("220 plain\r\n").ExpectLine().Send("250 OK\r\n");
    // The same socket object connects again, and this time the exchange runs in plain text.
    ConnectTo(sock, plain);
    EXPECT_EQ(sock.ReadLn(), "220 plain\r\n");
    EXPECT_EQ(sock.Transaction("NOOP"), "250 OK\r\n");
    EXPECT_EQ(plain.Received(), "NOOP\r\n");
}
