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
    // The peer listens only for the life of this call, so the port returned is one on ::1 that it
    // no longer holds.
    TScriptedPeer gone(TScriptedPeer::Ipv6);
    return gone.Port();
}

bool IsIpv6Loopback(const SOCKADDR_IN6& Address)
{
    const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Both the family and all 16 bytes must match ::1, whose last byte alone is 1.
    return Address.sin6_family == WINSOCK_AF_INET6 && std::equal(std::begin(loopback), std::end(loopback), Address.sin6_addr);
}

}  // namespace

TEST(Ipv6Test, IPv6AddressesConnectOrFailAsIPv4OnesDo)
{
    const struct {
        const char* Name;
        const char* Host;
        bool Listening;
        const char* Failure;   // empty: connects
    } cases[] = {
        {"loopback", "::1", true, ""},
        {"written in full", "0:0:0:0:0:0:0:1", true, ""},
        {"nothing listens", "::1", false, "Connection Failed"},
        {"the unspecified address", "::", true, "Null Remote Address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer(TScriptedPeer::Ipv6);
        peer.Send("220 ready\r\n").ExpectLine().Send("250 OK\r\n");
        TTestSock sock;
        sock.Host = c.Host;
        sock.Port = c.Listening ? peer.Port() : ClosedIpv6Port();
        sock.TimeOut = 5000;
        // An empty Failure means the case must connect; otherwise Connect must throw that text and
        // leave the component unconnected.
        if (*c.Failure != '\0') {
            EXPECT_EQ(MessageOf<ESockError>([&] { sock.Connect(); }), c.Failure);
            EXPECT_FALSE(sock.Connected);
            continue;
        }
        sock.Connect();
        EXPECT_TRUE(IsIpv6Loopback(sock.RemoteAddress6));
        // The stored port is big-endian, as on the wire, and an IPv6 connect leaves the IPv4
        // address zero.
        EXPECT_EQ(sock.RemoteAddress6.sin6_port, qToBigEndian(peer.Port()));
        EXPECT_EQ(sock.RemoteAddress.sin_addr, 0u);
        EXPECT_EQ(sock.ReadLn(), "220 ready\r\n");
        EXPECT_EQ(sock.Transaction("NOOP"), "250 OK\r\n");
        // Transaction sent NOOP with CRLF added and returned the peer's reply line.
        EXPECT_EQ(peer.Received(), "NOOP\r\n");
    }
}

TEST(Ipv6Test, TheSameComponentGoesFromIPv6ToIPv4AndBack)
{
    TTestSock sock;
    sock.TimeOut = 5000;
    // One component goes IPv6, IPv4, IPv6, so each connect must reset the other family's address:
    // zero IPv4 after IPv6, and no ::1 after IPv4.
    for (const bool six : {true, false, true}) {
        SCOPED_TRACE(six ? "IPv6" : "IPv4");
        TScriptedPeer peer(six ? TScriptedPeer::Ipv6 : TScriptedPeer::Ipv4);
        peer.Send("220 ready\r\n");
        sock.Host = six ? "::1" : "127.0.0.1";
        sock.Port = peer.Port();
        sock.Connect();
        EXPECT_EQ(sock.ReadLn(), "220 ready\r\n");
        EXPECT_EQ(sock.RemoteAddress.sin_addr, six ? 0u : WinSock::inet_addr("127.0.0.1"));
        EXPECT_EQ(IsIpv6Loopback(sock.RemoteAddress6), six);
        sock.Disconnect();
    }
}

TEST(Ipv6Test, TlsChecksTheIPv6AddressInTheCertificate)
{
    TTestCertificates certs;
    TTrustedCa trust(certs);
    const struct {
        const char* Name;
        // A reference into certs, which outlives the loop over the cases.
        const TTestCertificates::TPair& Pair;
        std::string Failure;
    } cases[] = {
        {"named", certs.Loopback, ""},
        {"not named", certs.OtherName, "The server's certificate was issued for another name than ::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer(TScriptedPeer::Ipv6);
        // After reading STARTTLS the peer runs the handshake with the case's pair; OtherName does
        // not name ::1, so StartTLS throws ESockError naming the host.
        peer.Send("220 ready\r\n").ExpectLine().StartTls(c.Pair).Send("220 secure\r\n");
        TTestSock sock;
        sock.Host = "::1";
        sock.Port = peer.Port();
        sock.TimeOut = 5000;
        sock.Connect();
        ASSERT_EQ(sock.ReadLn(), "220 ready\r\n");
        sock.Writeln("STARTTLS");
        if (c.Failure.empty()) {
            sock.StartTLS();
            EXPECT_EQ(sock.ReadLn(), "220 secure\r\n");
        } else {
            EXPECT_EQ(MessageOf<ESockError>([&] { sock.StartTLS(); }), c.Failure);
        }
    }
}
