// TLS on the socket component against the scripted peer as a TLS server, with
// certificates the tests make and trust.
#include "SockTesting.h"

#include "TestCertificates.h"

#include <algorithm>
#include <memory>

namespace {

class TlsTest : public testing::Test {
protected:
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
        Sock.StartTLS();
    }

    static std::unique_ptr<TTestCertificates> Certs;
    static std::unique_ptr<TTrustedCa> Trust;
};

std::unique_ptr<TTestCertificates> TlsTest::Certs;
std::unique_ptr<TTrustedCa> TlsTest::Trust;

std::string Pattern(size_t Size)
{
    std::string Bytes(Size, '\0');
    for (size_t I = 0; I < Size; ++I)
        Bytes[I] = static_cast<char>('A' + I % 53);
    return Bytes;
}

std::string WithoutColons(std::string Text)
{
    Text.erase(std::remove(Text.begin(), Text.end(), ':'), Text.end());
    return Text;
}

}  // namespace

TEST_F(TlsTest, LinesBothWaysAfterTheHandshake)
{
    TScriptedPeer Peer;
    Greet(Peer, Certs->Loopback).Send("220 secure\r\n").ExpectLine().Send("250-one\r\n250 two\r\n");
    TTestSock Sock;
    Secure(Sock, Peer);
    EXPECT_TRUE(Sock.TLSActive());
    const std::string Description = Sock.TLSDescription();
    EXPECT_EQ(Description.rfind("TLSv1.", 0), 0u) << Description;
    EXPECT_NE(Description.find("CN=localhost"), std::string::npos) << Description;
    EXPECT_EQ(Sock.ReadLn(), "220 secure\r\n");
    EXPECT_EQ(Sock.Transaction("EHLO me"), "250-one\r\n");
    EXPECT_EQ(Sock.ReplyNumber, 250);
    // Decrypted already with the first line: no notice will come for it.
    Sock.TimeOut = 1000;
    EXPECT_EQ(Sock.ReadLn(), "250 two\r\n");
    ASSERT_TRUE(Peer.WaitForReceived(19, 2000));
    EXPECT_EQ(Peer.Received(), "STARTTLS\r\nEHLO me\r\n");
    EXPECT_EQ(Peer.TlsSessions(), 1);
}

TEST_F(TlsTest, ReadLnOverTlsAnswersAsOverPlainSockets)
{
    for (const auto& Case : ReadLnCases()) {
        SCOPED_TRACE(Case.Name);
        TScriptedPeer Peer;
        Case.Script(Greet(Peer, Certs->Loopback));
        TTestSock Sock;
        Secure(Sock, Peer);
        for (const std::string& Line : Case.Lines)
            EXPECT_EQ(Sock.ReadLn(), Line);
    }
}

TEST_F(TlsTest, EveryLoopbackNameOfTheCertificateIsAccepted)
{
    for (const char* Host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(Host);
        TScriptedPeer Peer;
        Greet(Peer, Certs->Loopback).Send("220 secure\r\n");
        TTestSock Sock;
        Secure(Sock, Peer, Host);
        EXPECT_EQ(Sock.ReadLn(), "220 secure\r\n");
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
    } Cases[] = {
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
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TScriptedPeer Peer;
        Greet(Peer, Case.Pair).Send("220 secure\r\n");
        TTestSock Sock;
        Sock.TLSFingerprint = Case.Pin;
        EXPECT_EQ(MessageOf<ESockError>([&] { Secure(Sock, Peer, Case.Host); }), Case.Failure);
        EXPECT_FALSE(Sock.Connected);
        EXPECT_FALSE(Sock.TLSActive());
        EXPECT_TRUE(Peer.WaitForFinished(1, 2000));
        EXPECT_EQ(Peer.TlsSessions(), 0);
    }
}

TEST_F(TlsTest, APinnedCertificateIsAcceptedWhoeverIssuedIt)
{
    const struct {
        const char* Name;
        const TTestCertificates::TPair& Pair;
        std::string Pin;
    } Cases[] = {
        {"self-signed, as openssl prints it", Certs->SelfSigned, "sha256 Fingerprint=" + Certs->SelfSigned.Fingerprint},
        {"unknown issuer, lower case without colons", Certs->Untrusted, [] {
             std::string Pin = WithoutColons(Certs->Untrusted.Fingerprint);
             std::transform(Pin.begin(), Pin.end(), Pin.begin(), [](unsigned char C) { return char(std::tolower(C)); });
             return Pin;
         }()},
        {"issued for another name", Certs->OtherName, Certs->OtherName.Fingerprint},
        {"trusted anyway", Certs->Loopback, Certs->Loopback.Fingerprint},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TScriptedPeer Peer;
        Greet(Peer, Case.Pair).Send("220 secure\r\n");
        TTestSock Sock;
        Sock.TLSFingerprint = Case.Pin;
        Secure(Sock, Peer);
        EXPECT_EQ(Sock.ReadLn(), "220 secure\r\n");
    }
}

TEST_F(TlsTest, AFingerprintThatIsNoneIsRefusedBeforeTheHandshake)
{
    const std::vector<std::string> Pins = {"AB:CD", Certs->Loopback.Fingerprint + "00",
                                           "X" + Certs->Loopback.Fingerprint.substr(1)};
    for (const std::string& Pin : Pins) {
        SCOPED_TRACE(Pin);
        TScriptedPeer Peer;
        Greet(Peer, Certs->Loopback);
        TTestSock Sock;
        Sock.TLSFingerprint = Pin;
        EXPECT_EQ(MessageOf<ESockError>([&] { Secure(Sock, Peer); }), "Invalid certificate fingerprint: " + Pin);
        EXPECT_FALSE(Sock.Connected);
        EXPECT_TRUE(Peer.WaitForFinished(1, 2000));
        EXPECT_EQ(Peer.Received(), "STARTTLS\r\n");
    }
}

TEST_F(TlsTest, HandshakesThatEndEarlySayHow)
{
    const struct {
        const char* Name;
        std::function<void(TScriptedPeer&)> Script;
        std::string Failure;
    } Cases[] = {
        {"closed", [](TScriptedPeer& P) { P.ExpectBytes(1).Close(); },
         "The server closed the connection during the TLS handshake"},
        {"reset", [](TScriptedPeer& P) { P.ExpectBytes(1).Reset(); }, "TLS handshake failed: 10054:Connection reset by peer"},
        {"answered in plain text", [](TScriptedPeer& P) { P.ExpectBytes(1).Send("500 what?\r\n"); },
         "TLS handshake failed: wrong version number"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TScriptedPeer Peer;
        Case.Script(Peer.Send("220 ready\r\n").ExpectLine());
        TTestSock Sock;
        EXPECT_EQ(MessageOf<ESockError>([&] { Secure(Sock, Peer); }), Case.Failure);
        EXPECT_FALSE(Sock.Connected);
        EXPECT_FALSE(Sock.TLSActive());
    }
}

TEST_F(TlsTest, ASilentServerEndsTheHandshakeByTheTimeLimit)
{
    TScriptedPeer Peer;
    Peer.Send("220 ready\r\n").ExpectLine();
    TTestSock Sock;
    ConnectTo(Sock, Peer);
    ASSERT_EQ(Sock.ReadLn(), "220 ready\r\n");
    Sock.Writeln("STARTTLS");
    Sock.TimeOut = 100;
    QElapsedTimer Clock;
    Clock.start();
    EXPECT_EQ(MessageOf<ESockError>([&] { Sock.StartTLS(); }), "TLS handshake timed out");
    EXPECT_GE(Clock.elapsed(), 90);
    EXPECT_FALSE(Sock.Connected);
    EXPECT_FALSE(Sock.Canceled);
}

TEST_F(TlsTest, BytesReceivedBeforeTheHandshakeAreDropped)
{
    TScriptedPeer Peer;
    // The injected reply comes in the same segment as the answer to the request.
    Peer.Send("220 ready\r\n").ExpectLine().Send("220 go ahead\r\n250 injected\r\n").StartTls(Certs->Loopback)
        .Send("250 real\r\n");
    TTestSock Sock;
    ConnectTo(Sock, Peer);
    ASSERT_EQ(Sock.ReadLn(), "220 ready\r\n");
    Sock.Writeln("STARTTLS");
    ASSERT_EQ(Sock.ReadLn(), "220 go ahead\r\n");
    Sock.StartTLS();
    EXPECT_EQ(Sock.ReadLn(), "250 real\r\n");
}

TEST_F(TlsTest, ALargeStreamArrivesIntact)
{
    const std::string Bytes = Pattern(3 * 1024 * 1024 + 17);
    TScriptedPeer Peer;
    Greet(Peer, Certs->Loopback).ExpectBytes(Bytes.size()).Send("250 stored\r\n");
    TTestSock Sock;
    Secure(Sock, Peer);
    TMemoryStream Stream;
    Stream.Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    Sock.SendStream(Stream);
    EXPECT_EQ(Sock.BytesSent, static_cast<int32_t>(Bytes.size()));
    EXPECT_EQ(Sock.ReadLn(), "250 stored\r\n");
    ASSERT_TRUE(Peer.WaitForReceived(10 + Bytes.size(), 5000));
    EXPECT_SAME_BYTES("STARTTLS\r\n" + Bytes, Peer.Received());
}

TEST_F(TlsTest, AfterDisconnectTheNextConnectionIsPlainAgain)
{
    TScriptedPeer Peer;
    Greet(Peer, Certs->Loopback).Send("220 secure\r\n");
    TTestSock Sock;
    Secure(Sock, Peer);
    EXPECT_EQ(Sock.ReadLn(), "220 secure\r\n");
    Sock.Disconnect();
    EXPECT_FALSE(Sock.TLSActive());
    EXPECT_EQ(Sock.TLSDescription(), "");
    EXPECT_EQ(MessageOf<ESockError>([&] { Sock.StartTLS(); }), "Not Connected");

    TScriptedPeer Plain;
    Plain.Send("220 plain\r\n").ExpectLine().Send("250 OK\r\n");
    ConnectTo(Sock, Plain);
    EXPECT_EQ(Sock.ReadLn(), "220 plain\r\n");
    EXPECT_EQ(Sock.Transaction("NOOP"), "250 OK\r\n");
    EXPECT_EQ(Plain.Received(), "NOOP\r\n");
}
