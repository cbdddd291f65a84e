// PIPELINING, SIZE and 8BITMIME against real servers: aiosmtpd, and the tests'
// strict Postfix with STARTTLS, which refuses clients that pipeline when it was
// not offered and 8-bit text that comes without BODY=8BITMIME.
#include "SmtpTestSupport.h"
#include "MessageOf.h"
#include "AiosmtpdServer.h"
#include "PostfixServer.h"
#include "TestCertificates.h"

#include "rtl/Exceptions.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

// The literal is split because "\x9F" followed directly by "e" would be read as one longer hex
// escape.
const char* const EightBitLine = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";

// Sets the server address, security, UserID and a generous time-out on the component.
void Prepare(TNMSMTP& Smtp, int Port, TSecurity Security)
{
    Smtp.Host = "127.0.0.1";
    Smtp.Port = Port;
    Smtp.TimeOut = 20000;   // a guard against a hang, not a measured limit
    Smtp.UserID = "tester";
    Smtp.Security = Security;
}

// The sender and subject are overwritten; the three recipients and the body line are added with
// Add.
void Message(TNMSMTP& Smtp, const std::string& Body)
{
    Smtp.PostMessage.FromAddress = "ann@example.org";
    for (const char* to : {"bob@example.org", "cy@example.org", "di@example.org"})
        Smtp.PostMessage.ToAddress.Add(to);
    Smtp.PostMessage.Subject = "extensions";
    Smtp.PostMessage.Body.Add(Body);
}

TEST(Extensions, AiosmtpdTakesThePipelinedGroupWithSizeAndBody)
{
    // aiosmtpd is started with PIPELINING and a SIZE limit of 20000 announced.
    AiosmtpdServer server({"--pipelining", "--size", "20000"});
    TComposer smtp;
    Prepare(smtp, server.Port(), secNone);
    smtp.Connect();
    EXPECT_TRUE(smtp.Capabilities.Has("PIPELINING"));
    EXPECT_EQ(smtp.Capabilities.SizeLimit(), 20000);
    EXPECT_TRUE(smtp.Accepts8Bit);
    Message(smtp, EightBitLine);
    smtp.SendMail();
    const std::string size = std::to_string(smtp.MessageText().size());
    ASSERT_EQ(server.Count(), 1);
    EXPECT_EQ(server.Message(1).RcptTos, (Lines{"bob@example.org", "cy@example.org", "di@example.org"}));
    // The server received exactly the text that the component composed.
    EXPECT_EQ(server.Message(1).Message, smtp.MessageText());
    Lines commands = server.Commands();
    ASSERT_GE(commands.size(), 3u);
    // The server's log prefixes each command with "plain". Index 2 is MAIL, after EHLO and RSET,
    // and carries both SIZE and BODY=8BITMIME because the body holds 8-bit text.
    EXPECT_EQ(commands[2], "plain MAIL FROM:<ann@example.org> SIZE=" + size + " BODY=8BITMIME");

    // Over the limit: refused before MAIL FROM, nothing uploaded.
    Message(smtp, std::string(30000, 'x'));
    const std::string failure = MessageOf<Exception>([&] { smtp.SendMail(); });
    EXPECT_EQ(failure, "The message is " + std::to_string(smtp.MessageText().size())
                           + " bytes; the server accepts at most 20000 bytes");
    smtp.Disconnect();
    // The count stays at 1, showing the oversized message never reached the server.
    EXPECT_EQ(server.Count(), 1);
    commands = server.Commands();
    EXPECT_EQ(commands.back(), "plain QUIT");
    EXPECT_EQ(commands[commands.size() - 2], "plain DATA") << "the first message's group is the last transaction";
}

TEST(Extensions, StrictPostfixOverStartTls)
{
    TTestCertificates certs;
    TTrustedCa trust(certs);
    // Postfix offers STARTTLS with the test certificate and limits messages to 200000 bytes.
    PostfixServer server({"smtpd_tls_security_level = may", "smtpd_tls_cert_file = " + certs.Loopback.CertFile,
                          "smtpd_tls_key_file = " + certs.Loopback.KeyFile, "smtpd_tls_session_cache_database =",
                          "smtpd_tls_loglevel = 1", "message_size_limit = 200000"});
    TComposer smtp;
    Prepare(smtp, server.Port(), secStartTLS);
    ASSERT_NO_THROW(smtp.Connect()) << server.Log();
    EXPECT_TRUE(smtp.TLSActive());
    EXPECT_TRUE(smtp.Capabilities.Has("PIPELINING"));
    EXPECT_EQ(smtp.Capabilities.SizeLimit(), 200000);
    EXPECT_TRUE(smtp.Accepts8Bit);
    Message(smtp, EightBitLine);
    smtp.SendMail();

    Message(smtp, std::string(300000, 'x'));
    const std::string failure = MessageOf<Exception>([&] { smtp.SendMail(); });
    // Only the start and the limit are checked, since the full text depends on the composed size.
    EXPECT_EQ(failure.rfind("The message is ", 0), 0u) << failure;
    EXPECT_NE(failure.find("the server accepts at most 200000 bytes"), std::string::npos) << failure;
    smtp.Disconnect();

    // The three deliveries are the first message's three recipients; the oversized message was
    // never sent.
    const Lines delivered = server.WaitForDelivered(3, 20000);
    ASSERT_EQ(delivered.size(), 3u) << server.Log();
    EXPECT_NE(TempDir::Read(delivered[0]).find(EightBitLine), std::string::npos) << "the 8-bit text arrived as written";
    const std::string log = server.Log();
    EXPECT_NE(log.find("TLS connection established"), std::string::npos) << log;
    // Postfix would log this if the client had pipelined commands it should have sent one at a
    // time.
    EXPECT_EQ(log.find("improper command pipelining"), std::string::npos) << log;
    EXPECT_EQ(log.find("reject"), std::string::npos) << log;
}

}  // namespace
