// IPv6 addresses in the socket component, plain and with TLS, against peers on ::1.
#include "SockTesting.h"

#include "TestCertificates.h"

#include <QtEndian>

#include <algorithm>
#include <memory>

namespace {

// A port on ::1 on which nothing listens (any more).
uint16_t ClosedIpv6Port()
{
    TScriptedPeer Gone(TScriptedPeer::Ipv6);
    return Gone.Port();
}

bool IsIpv6Loopback(const SOCKADDR_IN6& Address)
{
    const uint8_t Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return Address.sin6_family == WINSOCK_AF_INET6 && std::equal(std::begin(Loopback), std::end(Loopback), Address.sin6_addr);
}

}  // namespace

TEST(Ipv6Test, IPv6AddressesConnectOrFailAsIPv4OnesDo)
{
    const struct {
        const char* Name;
        const char* Host;
        bool Listening;
        const char* Failure;   // empty: connects
    } Cases[] = {
        {"loopback", "::1", true, ""},
        {"written in full", "0:0:0:0:0:0:0:1", true, ""},
        {"nothing listens", "::1", false, "Connection Failed"},
        {"the unspecified address", "::", true, "Null Remote Address"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TScriptedPeer Peer(TScriptedPeer::Ipv6);
        Peer.Send("220 ready\r\n").ExpectLine().Send("250 OK\r\n");
        TTestSock Sock;
        Sock.Host = Case.Host;
        Sock.Port = Case.Listening ? Peer.Port() : ClosedIpv6Port();
        Sock.TimeOut = 5000;
        if (*Case.Failure != '\0') {
            EXPECT_EQ(MessageOf<ESockError>([&] { Sock.Connect(); }), Case.Failure);
            EXPECT_FALSE(Sock.Connected);
            continue;
        }
        Sock.Connect();
        EXPECT_TRUE(IsIpv6Loopback(Sock.RemoteAddress6));
        EXPECT_EQ(Sock.RemoteAddress6.sin6_port, qToBigEndian(Peer.Port()));
        EXPECT_EQ(Sock.RemoteAddress.sin_addr, 0u);
        EXPECT_EQ(Sock.ReadLn(), "220 ready\r\n");
        EXPECT_EQ(Sock.Transaction("NOOP"), "250 OK\r\n");
        EXPECT_EQ(Peer.Received(), "NOOP\r\n");
    }
}

TEST(Ipv6Test, TheSameComponentGoesFromIPv6ToIPv4AndBack)
{
    TTestSock Sock;
    Sock.TimeOut = 5000;
    for (const bool Six : {true, false, true}) {
        SCOPED_TRACE(Six ? "IPv6" : "IPv4");
        TScriptedPeer Peer(Six ? TScriptedPeer::Ipv6 : TScriptedPeer::Ipv4);
        Peer.Send("220 ready\r\n");
        Sock.Host = Six ? "::1" : "127.0.0.1";
        Sock.Port = Peer.Port();
        Sock.Connect();
        EXPECT_EQ(Sock.ReadLn(), "220 ready\r\n");
        EXPECT_EQ(Sock.RemoteAddress.sin_addr, Six ? 0u : WinSock::inet_addr("127.0.0.1"));
        EXPECT_EQ(IsIpv6Loopback(Sock.RemoteAddress6), Six);
        Sock.Disconnect();
    }
}

TEST(Ipv6Test, TlsChecksTheIPv6AddressInTheCertificate)
{
    TTestCertificates Certs;
    TTrustedCa Trust(Certs);
    const struct {
        const char* Name;
        const TTestCertificates::TPair& Pair;
        std::string Failure;
    } Cases[] = {
        {"named", Certs.Loopback, ""},
        {"not named", Certs.OtherName, "The server's certificate was issued for another name than ::1"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TScriptedPeer Peer(TScriptedPeer::Ipv6);
        Peer.Send("220 ready\r\n").ExpectLine().StartTls(Case.Pair).Send("220 secure\r\n");
        TTestSock Sock;
        Sock.Host = "::1";
        Sock.Port = Peer.Port();
        Sock.TimeOut = 5000;
        Sock.Connect();
        ASSERT_EQ(Sock.ReadLn(), "220 ready\r\n");
        Sock.Writeln("STARTTLS");
        if (Case.Failure.empty()) {
            Sock.StartTLS();
            EXPECT_EQ(Sock.ReadLn(), "220 secure\r\n");
        } else {
            EXPECT_EQ(MessageOf<ESockError>([&] { Sock.StartTLS(); }), Case.Failure);
        }
    }
}
