// The EHLO dialogue over TLS: STARTTLS and TLS from the first byte against
// aiosmtpd with a certificate authority the tests make, the refusal when
// STARTTLS is missing, and the bytes a server sends along with its STARTTLS
// reply.
#include "SmtpTestSupport.h"
#include "SmtpSession.h"
#include "MessageOf.h"
#include "AiosmtpdServer.h"
#include "ScriptedPeer.h"
#include "TestCertificates.h"

#include "rtl/Exceptions.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>

namespace {

using Lines = std::vector<std::string>;

// The login tests send this; the servers below are started with the same value for user ann, so
// both must change together.
const char* const Password = "s3cret-Pa55";

// Certs is made once for the suite in SetUpTestSuite and released after the last test; each test's
// Trust is built from it when the fixture is constructed.
class Secure : public testing::Test {
protected:
    static void SetUpTestSuite() { Certs = std::make_unique<TTestCertificates>(); }
    static void TearDownTestSuite() { Certs.reset(); }

    // Points the session at the local server with a 20 s limit and fills a one-recipient message;
    // tests set login fields after this and before Connect.
    void Prepare(uint16_t Port, TSecurity Security)
    {
        Aim(Smtp, Port, 20000);   // a guard against a hang, not a measured limit
        Smtp.Security = Security;
        Smtp.PostMessage.FromAddress = "ann@example.org";
        Smtp.PostMessage.ToAddress.Add("bob@example.org");
        Smtp.PostMessage.Subject = "over TLS";
        Smtp.PostMessage.Body.Add("hello");
    }
    // Loopback certificate and key first, then the extra options in the order given.
    Lines ServerOptions(std::initializer_list<const char*> More) const
    {
        Lines options = {"--cert", Certs->Loopback.CertFile, "--key", Certs->Loopback.KeyFile};
        options.insert(options.end(), More.begin(), More.end());
        return options;
    }

    static std::unique_ptr<TTestCertificates> Certs;
    // Members initialise in declaration order, so Trust is built from the suite certificates
    // before Smtp.
    TTrustedCa Trust{*Certs};
    TNMSMTP Smtp;
};

std::unique_ptr<TTestCertificates> Secure::Certs;

// Every command after the first EHLO went through TLS, and the message arrived.
TEST_F(Secure, StartTlsWithLoginDelivers)
{
    AiosmtpdServer server(ServerOptions({"--require-starttls", "--auth", "ann:s3cret-Pa55", "--scram"}));
    Prepare(server.Port(), secStartTLS);
    Smtp.LoginName = "ann";
    Smtp.Password = Password;
    Smtp.Connect();
    EXPECT_TRUE(Smtp.TLSActive());
    EXPECT_FALSE(Smtp.Capabilities.Has("STARTTLS")) << "the capabilities are those announced over TLS";
    Smtp.SendMail();
    Smtp.Disconnect();
    ASSERT_EQ(server.Count(), 1);
    EXPECT_EQ(server.Message(1).RcptTos, Lines{"bob@example.org"});
    // Each recorded command carries "plain" or "tls", the side of the handshake it arrived on.
    Lines commands = server.Commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[0], "plain EHLO tester");
    EXPECT_EQ(commands[1], "plain STARTTLS");
    EXPECT_EQ(commands[2], "tls EHLO tester");
    // rfind with position 0 is a starts-with test; the SCRAM data follows the mechanism name.
    EXPECT_EQ(commands[3].rfind("tls AUTH SCRAM-SHA-256 ", 0), 0u) << commands[3];
    for (size_t i = 2; i < commands.size(); ++i)
        EXPECT_EQ(commands[i].rfind("tls ", 0), 0u) << commands[i];
}

TEST_F(Secure, ImplicitTlsWithLoginDelivers)
{
    // With implicit TLS the handshake comes before the greeting, so the first recorded command is
    // already over TLS and no STARTTLS appears; without the SCRAM option the login is AUTH PLAIN.
    AiosmtpdServer server(ServerOptions({"--implicit-tls", "--auth", "ann:s3cret-Pa55"}));
    Prepare(server.Port(), secTLS);
    Smtp.LoginName = "ann";
    Smtp.Password = Password;
    Smtp.Connect();
    EXPECT_TRUE(Smtp.TLSActive());
    Smtp.SendMail();
    Smtp.Disconnect();
    ASSERT_EQ(server.Count(), 1);
    Lines commands = server.Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], "tls EHLO tester");
    EXPECT_EQ(commands[1].rfind("tls AUTH PLAIN ", 0), 0u) << commands[1];
}

TEST_F(Secure, WrongPasswordOverStartTlsSendsNothing)
{
    AiosmtpdServer server(ServerOptions({"--auth", "ann:s3cret-Pa55"}));
    Prepare(server.Port(), secStartTLS);
    Smtp.LoginName = "ann";
    Smtp.Password = "not it";
    // Connect and SendMail share one lambda, so the test passes whichever throws; the caller sees
    // the server's 535 reply with its CRLF.
    EXPECT_EQ(MessageOf<ELoginError>([&] {
                  Smtp.Connect();
                  Smtp.SendMail();
              }),
              "535 5.7.8 Authentication credentials invalid\r\n");
    // No message and no MAIL command: the failed login stops the session before the envelope, and
    // it still ends with QUIT over TLS.
    EXPECT_EQ(server.Count(), 0);
    Lines commands = server.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "tls QUIT");
    for (const std::string& command : commands)
        EXPECT_EQ(command.find("MAIL"), std::string::npos) << command;
}

// No fallback: without STARTTLS on offer the session ends after EHLO.
TEST_F(Secure, MissingStartTlsIsRefused)
{
    AiosmtpdServer server;   // no certificate: no STARTTLS
    Prepare(server.Port(), secStartTLS);
    Smtp.LoginName = "ann";
    Smtp.Password = Password;
    // EHLO and QUIT still go out in plain text before the refusal, and no other command follows.
    EXPECT_EQ(MessageOf<Exception>([&] { Smtp.Connect(); }), "The server does not offer STARTTLS");
    EXPECT_FALSE(Smtp.Connected);
    EXPECT_EQ(server.Commands(), (Lines{"plain EHLO tester", "plain QUIT"}));
}

// A refused handshake ends the session without a plain-text QUIT, and its
// reason stays the failure the caller sees.
TEST_F(Secure, UntrustedCertificateEndsTheSession)
{
    // Started with the Untrusted pair instead of ServerOptions, so the client rejects the
    // certificate during the handshake.
    AiosmtpdServer server({"--cert", Certs->Untrusted.CertFile, "--key", Certs->Untrusted.KeyFile, "--implicit-tls"});
    Prepare(server.Port(), secTLS);
    const std::string failure = MessageOf<ESockError>([&] { Smtp.Connect(); });
    EXPECT_EQ(failure, "The server's certificate is not trusted (unable to get local issuer certificate)")
        << "the handshake fails as a socket error";
    EXPECT_EQ(failure.find("QUIT"), std::string::npos) << failure;
    EXPECT_FALSE(Smtp.Connected);
    // No command reaches the server, since nothing passes before the handshake.
    EXPECT_EQ(server.Commands(), Lines{});
}

// Bytes that come with the STARTTLS reply were sent before TLS and count for
// nothing; the capabilities are those of the EHLO after the handshake.
TEST_F(Secure, BytesAlongWithTheStartTlsReplyAreDiscarded)
{
    // The Answer lambda and the test share this state through shared_ptr copies captured by value;
    // seen is read only under the mutex.
    auto lock = std::make_shared<std::mutex>();
    auto seen = std::make_shared<Lines>();
    auto inData = std::make_shared<bool>(false);
    TScriptedPeer peer;
    // The STARTTLS reply is sent together with two extra lines in one send; after the handshake
    // every line goes to Answer.
    peer.Send("220 ready\r\n")
        .ExpectLine()
        .Send("250-x\r\n250-PIPELINING\r\n250-AUTH PLAIN\r\n250 STARTTLS\r\n")
        .ExpectLine()
        .Send("220 go ahead\r\n250-injected\r\n250 SIZE 10\r\n")
        .StartTls(Certs->Loopback)
        .Answer([=](const std::string& line) -> std::string {
            // Inside DATA, body lines get no reply and are not recorded; the lone dot ends the
            // data and is recorded and answered like a command.
            if (*inData && line != ".\r\n")
                return "";
            *inData = false;
            // Drops the trailing CRLF.
            std::string command = line.substr(0, line.size() - 2);
            {
                std::lock_guard guard(*lock);
                seen->push_back(command);
            }
            if (command.rfind("EHLO", 0) == 0)
                return "250-x\r\n250 8BITMIME\r\n";
            if (command == "DATA") {
                *inData = true;
                return "354 go\r\n";
            }
            if (command == "QUIT")
                return "221 bye\r\n";
            return "250 ok\r\n";
        });
    Prepare(peer.Port(), secStartTLS);
    Smtp.Connect();
    EXPECT_FALSE(Smtp.Capabilities.Has("SIZE")) << "the injected line was read as a reply";
    EXPECT_FALSE(Smtp.Capabilities.Has("PIPELINING")) << "capabilities from before TLS are forgotten";
    EXPECT_FALSE(Smtp.Capabilities.Has("AUTH"));
    EXPECT_TRUE(Smtp.Accepts8Bit);
    Smtp.SendMail();
    Smtp.Disconnect();
    // Waits up to 5 s for the one connection to finish before seen is read.
    EXPECT_TRUE(peer.WaitForFinished(1, 5000));
    std::lock_guard guard(*lock);
    // A single EHLO is recorded after TLS, and the extra lines caused no extra command.
    EXPECT_EQ(*seen, (Lines{"EHLO tester", "RSET", "MAIL FROM:<ann@example.org>", "RCPT TO:<bob@example.org>", "DATA",
                            ".", "QUIT"}));
}

}  // namespace
