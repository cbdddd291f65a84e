// Logins: against aiosmtpd with its PLAIN and LOGIN and a SCRAM-SHA-256 server
// side written for the tests from RFC 5802, and the two bearer-token
// mechanisms against a scripted server.
#include "SmtpTestSupport.h"
#include "AiosmtpdServer.h"
#include "MessageOf.h"
#include "SmtpSession.h"

#include "rtl/Exceptions.h"

#include <gtest/gtest.h>
#include <memory>
#include <algorithm>

namespace {

using Lines = std::vector<std::string>;

// The password the shared server is started with for ann, set on the client in the tests that must
// log in.
const char* const Password = "s3cret-Pa55";

// One server is shared by every test in the suite; each test gets a fresh TNMSMTP aimed at it,
// holding a one-recipient message and a status handler that records every status line.
class Login : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Server = std::make_unique<AiosmtpdServer>(Lines{"--auth", std::string("ann:") + Password, "--auth-plain-text",
                                                        "--scram", "--pipelining"});
    }
    static void TearDownTestSuite() { Server.reset(); }

    void SetUp() override
    {
        Aim(Smtp, Server->Port(), 20000);   // a guard against a hang, not a measured limit
        Smtp.Security = secNone;
        Smtp.LoginName = "ann";
        Smtp.ReportLevel = 8;
        // Statuses lets tests check what was reported, such as the masked AUTH PLAIN line.
        Smtp.OnStatus = [this](TComponent*, const std::string& status) { Statuses.push_back(status); };
        Smtp.PostMessage.FromAddress = "ann@example.org";
        Smtp.PostMessage.ToAddress.Add("bob@example.org");
        Smtp.PostMessage.Body.Add("hello");
    }

    static std::unique_ptr<AiosmtpdServer> Server;
    TNMSMTP Smtp;
    Lines Statuses;
};

std::unique_ptr<AiosmtpdServer> Login::Server;

TEST_F(Login, EachMechanismDeliversAndTheBestIsChosen)
{
    for (const char* mechanism : {"", "PLAIN", "LOGIN", "SCRAM-SHA-256"}) {
        SCOPED_TRACE(mechanism);
        // The server's counts and command log are shared across tests, so each round works from
        // what they held before it.
        const size_t before = Server->Commands().size();
        const int count = Server->Count();
        Smtp.Mechanism = mechanism;
        Smtp.Password = Password;
        Smtp.PostMessage.ToAddress.Clear();   // a sent message's lists are cleared
        Smtp.PostMessage.ToAddress.Add("bob@example.org");
        Smtp.Connect();
        Smtp.SendMail();
        Smtp.Disconnect();
        EXPECT_EQ(Server->Count(), count + 1);
        Lines commands = Server->Commands();
        ASSERT_GT(commands.size(), before + 1);
        // An empty Mechanism leaves the choice to the client, which must pick SCRAM-SHA-256 from
        // the three offered.
        const std::string used = *mechanism ? mechanism : "SCRAM-SHA-256";
        // The log entry after EHLO must start with the mechanism; rfind at position 0 is a
        // starts-with test.
        EXPECT_EQ(commands[before + 1].rfind("plain AUTH " + used, 0), 0u) << commands[before + 1];
    }
    const std::string plainMessage = "AGHzsfBaP7VmHPWxGXG5TK==";   // Base64 of "\0ann\0" + Password
    // Neither the password nor the PLAIN message that carries it may appear in any status line.
    for (const std::string& status : Statuses) {
        EXPECT_EQ(status.find(Password), std::string::npos) << status;
        EXPECT_EQ(status.find(plainMessage), std::string::npos) << status;
    }
    EXPECT_NE(std::find(Statuses.begin(), Statuses.end(), "AUTH PLAIN ****"), Statuses.end());
}

TEST_F(Login, WrongPasswordFailsWithTheServersReplyAndSendsNothing)
{
    for (const char* mechanism : {"PLAIN", "LOGIN", "SCRAM-SHA-256"}) {
        SCOPED_TRACE(mechanism);
        const size_t before = Server->Commands().size();
        const int count = Server->Count();
        Smtp.Mechanism = mechanism;
        Smtp.Password = "wrong";
        EXPECT_EQ(MessageOf<ELoginError>([&] {
                      Smtp.Connect();
                      Smtp.SendMail();
                  }),
                  "535 5.7.8 Authentication credentials invalid\r\n");
        EXPECT_FALSE(Smtp.Connected);
        // No message was delivered.
        EXPECT_EQ(Server->Count(), count);
        Lines commands = Server->Commands();
        ASSERT_GE(commands.size(), before + 3);
        EXPECT_EQ(commands.back(), "plain QUIT") << "the session ends after the refusal: no MAIL FROM";
        EXPECT_EQ(commands.size(), before + 3);
    }
}

TEST_F(Login, TheServersScramProofIsChecked)
{
    AiosmtpdServer liar({"--auth", std::string("ann:") + Password, "--auth-plain-text", "--scram",
                         "--scram-wrong-verifier"});
    Smtp.Port = liar.Port();
    Smtp.Password = Password;
    // The failure comes from Connect alone, before any mail is sent.
    const std::string failure = MessageOf<ELoginError>([&] { Smtp.Connect(); });
    EXPECT_EQ(failure.rfind("The server's login answer is not valid", 0), 0u) << failure;
    EXPECT_FALSE(Smtp.Connected);
    Lines commands = liar.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "plain QUIT");
    // Nothing was delivered to this server either.
    EXPECT_EQ(liar.Count(), 0);
}

TEST_F(Login, NoLoginOfferedOrNoCommonMechanism)
{
    AiosmtpdServer noAuth;   // no authenticator: aiosmtpd offers AUTH only over TLS
    Smtp.Port = noAuth.Port();
    Smtp.Password = Password;
    EXPECT_EQ(MessageOf<Exception>([&] { Smtp.Connect(); }), "The server does not offer a login (no AUTH)");
    // Back on the shared server, a mechanism it does not offer fails, and the message lists what
    // it does offer.
    Smtp.Port = Server->Port();
    Smtp.Mechanism = "CRAM-MD5";
    EXPECT_EQ(MessageOf<Exception>([&] { Smtp.Connect(); }),
              "The server does not offer the login method CRAM-MD5; it offers: LOGIN PLAIN SCRAM-SHA-256");
}

// The token mechanisms are one message each; a refusal comes as a challenge
// that the client answers (XOAUTH2: empty line, OAUTHBEARER: ^A) before the
// final reply.
TEST(TokenLogin, MessagesAndRefusal)
{
    // Accept picks the scripted AUTH reply: 235, or a 334 challenge that the client must answer
    // before the final reply.
    const struct {
        const char* Mechanism;
        bool Accept;
        Lines Expected;
        const char* Failure;
    } cases[] = {
        // base64("user=ann\x01auth=Bearer tok\x01\x01")
        {"XOAUTH2", true, {"AUTH XOAUTH2 dXNlcj1hbm4BYXV0aD1CZWFyZXIgdG9rAQE=", "QUIT"}, ""},
        {"XOAUTH2", false, {"AUTH XOAUTH2 dXNlcj1hbm4BYXV0aD1CZWFyZXIgdG9rAQE=", "", "QUIT"}, "535 5.7.8 bad token\r\n"},
        // base64("n,a=ann,\x01auth=Bearer tok\x01\x01")
        {"OAUTHBEARER", false, {"AUTH OAUTHBEARER bixhPWFubiwBYXV0aD1CZWFyZXIgdG9rAQE=", "AQ==", "QUIT"},
         "535 5.7.8 bad token\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mechanism);
        TSmtpScript script;
        // The answer to the challenge matches none of the scripted commands and gets Otherwise,
        // the 535 that becomes the failure message.
        script.Replies = {{"EHLO", {"250-x\r\n250 AUTH PLAIN XOAUTH2 OAUTHBEARER\r\n"}},
                          {"AUTH", {c.Accept ? "235 2.7.0 ok\r\n" : "334 eyJzdGF0dXMiOiI0MDEifQ==\r\n"}},
                          {"QUIT", {"221 bye\r\n"}}};
        script.Otherwise = "535 5.7.8 bad token\r\n";
        TSmtpServer server(script);
        TNMSMTP smtp;
        Aim(smtp, server.Port(), 500, "");
        smtp.Security = secNone;
        smtp.LoginName = "ann";
        smtp.Password = "tok";
        smtp.Mechanism = c.Mechanism;
        EXPECT_EQ(MessageOf<ELoginError>([&] {
                      smtp.Connect();
                      smtp.Disconnect();
                  }),
                  *c.Failure ? c.Failure : NothingRaised);
        // The server side must finish within a second before its command log is read, so no
        // command is missed.
        EXPECT_TRUE(server.Peer().WaitForFinished(1, 1000));
        Lines seen = server.Commands();   // without the EHLO
        seen.erase(std::remove_if(seen.begin(), seen.end(), [](const std::string& command) {
                       return command.rfind("EHLO", 0) == 0;
                   }),
                   seen.end());
        EXPECT_EQ(seen, c.Expected);
    }
}

}  // namespace
