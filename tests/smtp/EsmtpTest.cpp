// The EHLO dialogue against a scripted server on 127.0.0.1: capabilities,
// the fallback to HELO, PIPELINING, SIZE, 8BITMIME and SMTPUTF8.
#include "SmtpTestSupport.h"
#include "MessageOf.h"
#include "SmtpSession.h"

#include "rtl/Exceptions.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A multi-line EHLO reply: lines with "250-" continue it and the "250 " line ends it. The first
// line names the server, and the others announce PIPELINING, a SIZE of 100000, 8BITMIME and
// SMTPUTF8.
const char* const FullEhlo = "250-server.example\r\n250-PIPELINING\r\n250-SIZE 100000\r\n250-8BITMIME\r\n"
                             "250-SMTPUTF8\r\n250 HELP\r\n";

// A server that speaks EHLO; a test changes the replies it needs.
TSmtpScript EsmtpScript(const std::string& Ehlo = FullEhlo)
{
    // Only the EHLO reply is set here, so every other command gets the script's own reply unless a
    // test sets one.
    TSmtpScript script;
    script.Reply("EHLO", Ehlo);
    return script;
}

// Server is created inside ConnectTo, so Transaction and any use of Server must come after a
// ConnectTo call.
class Esmtp : public testing::Test {
protected:
    void ConnectTo(const TSmtpScript& Script = EsmtpScript())
    {
        // The server is started first because its port is only known once it exists.
        Server = std::make_unique<TSmtpServer>(Script);
        Aim(Smtp, Server->Port(), 500);
        // This is set after Aim, so Connect runs with no connection security whatever Aim chose.
        Smtp.Security = secNone;
        Smtp.Connect();
    }
    // The expected commands below show that this gives sender me@here and the single recipient
    // you@there.
    void Message() { FillMessage(Smtp.PostMessage); }
    // The commands after EHLO, up to and without QUIT.
    Lines Transaction()
    {
        // rfind with position 0 is a prefix test. EHLO lines and the exact QUIT are dropped, but
        // HELO stays. For example, {"EHLO tester", "RSET", "MAIL ...", "QUIT"} becomes {"RSET",
        // "MAIL ..."}.
        Lines all = Server->Commands();
        Lines result;
        for (const std::string& command : all)
            if (command.rfind("EHLO", 0) != 0 && command != "QUIT")
                result.push_back(command);
        return result;
    }

    std::unique_ptr<TSmtpServer> Server;
    TComposer Smtp;
};

TEST(Capabilities, ParsedFromTheEhloReply)
{
    // The first line's words name the server and are no keywords. The SIZE value is padded with
    // spaces. AUTH appears in the "AUTH=" form and the space form, and "login" occurs in both.
    TCapabilities caps = TCapabilities::Parse(
        {"250-server.example greets you\r\n", "250-pipelining\r\n", "250-SIZE   52428800 \r\n",
         "250-AUTH=LOGIN\r\n", "250-AUTH PLAIN login SCRAM-SHA-256\r\n", "250-8BITMIME\r\n", "250 ENHANCEDSTATUSCODES\r\n"});
    EXPECT_TRUE(caps.Has("PIPELINING")) << "keywords are case-blind";
    EXPECT_TRUE(caps.Has("8BITMIME"));
    EXPECT_TRUE(caps.Has("ENHANCEDSTATUSCODES")) << "the last line counts too";
    EXPECT_FALSE(caps.Has("SERVER.EXAMPLE")) << "the first line names the server";
    EXPECT_FALSE(caps.Has("STARTTLS"));
    // The padding around 52428800 is skipped when the limit is read.
    EXPECT_EQ(caps.SizeLimit(), 52428800);
    // LOGIN comes from the "AUTH=" line, then PLAIN. The lower-case "login" is upper-cased and
    // dropped as a repeat, and SCRAM-SHA-256 keeps its place.
    EXPECT_EQ(caps.AuthMechanisms(), (Lines{"LOGIN", "PLAIN", "SCRAM-SHA-256"}));

    // A missing, zero, non-numeric or overflowing SIZE value gives a limit of 0. A line ended by a
    // bare LF is still read, giving 1000.
    const struct {
        const char* Line;
        int64_t Limit;
    } sizes[] = {{"250 SIZE\r\n", 0}, {"250 SIZE 0\r\n", 0}, {"250 SIZE x12\r\n", 0},
                 {"250 SIZE 99999999999999999999999\r\n", 0}, {"250 SIZE 1000\n", 1000}};
    for (const auto& s : sizes)
        EXPECT_EQ(TCapabilities::Parse({"250-x\r\n", s.Line}).SizeLimit(), s.Limit) << s.Line;
}

TEST(Capabilities, MechanismChoice)
{
    // With nothing wanted, the choice prefers SCRAM-SHA-256 over PLAIN over LOGIN, and never picks
    // CRAM-MD5 or XOAUTH2 on its own. A wanted name matches regardless of case ("xoauth2" gives
    // "XOAUTH2"). A wanted name that is not offered gives "" rather than a fallback.
    const struct {
        Lines Offered;
        const char* Wanted;
        const char* Chosen;
    } cases[] = {
        {{"LOGIN", "PLAIN", "SCRAM-SHA-256"}, "", "SCRAM-SHA-256"},
        {{"LOGIN", "PLAIN", "CRAM-MD5"}, "", "PLAIN"},
        {{"LOGIN", "XOAUTH2"}, "", "LOGIN"},
        {{"CRAM-MD5", "XOAUTH2"}, "", ""},
        {{"PLAIN", "XOAUTH2"}, "xoauth2", "XOAUTH2"},
        {{"PLAIN", "SCRAM-SHA-256"}, "PLAIN", "PLAIN"},
        {{"PLAIN"}, "OAUTHBEARER", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseMechanism(c.Offered, c.Wanted), c.Chosen) << c.Wanted;
}

TEST_F(Esmtp, SessionSpeaksEhloAndSendsTheGroupBeforeAnyReply)
{
    TSmtpScript script = EsmtpScript();
    script.HoldUntilData = true;   // a client that waits inside the group times out
    std::vector<std::string> events;
    // The event gets the recipient as it was added, display name included, not just the bare
    // address.
    Smtp.OnRecipientNotFound = [&](const std::string& r) { events.push_back("RecipientNotFound " + r); };
    Smtp.OnSuccess = [&](TObject*) { events.push_back("Success"); };
    // Only this recipient is refused, so the send still succeeds through you@there and
    // hidden@there.
    script.RcptRefused["gone@there"] = "550 5.1.1 no such user\r\n";
    ConnectTo(script);
    EXPECT_TRUE(Smtp.Capabilities.Has("PIPELINING"));
    Message();
    Smtp.PostMessage.ToCarbonCopy.Add("Gone <gone@there>");
    Smtp.PostMessage.ToBlindCarbonCopy.Add("hidden@there");
    Smtp.SendMail();
    Smtp.Disconnect();
    // The size is taken after the send; the SIZE parameter must match the length of the composed
    // text exactly.
    const int size = static_cast<int>(Smtp.MessageText().size());
    // RSET opens even the first transaction. The To, Cc and Bcc recipients follow in that order,
    // each with its own RCPT.
    EXPECT_EQ(Server->Commands(), (Lines{"EHLO tester", "RSET", "MAIL FROM:<me@here> SIZE=" + std::to_string(size),
                                 "RCPT TO:<you@there>", "RCPT TO:<gone@there>", "RCPT TO:<hidden@there>", "DATA", ".",
                                 "QUIT"}));
    // The refusal is reported before Success, which fires although one recipient failed.
    EXPECT_EQ(events, (Lines{"RecipientNotFound Gone <gone@there>", "Success"}));
}

TEST_F(Esmtp, RefusalsInsideTheGroup)
{
    // Failure is the text the send raises. When MAIL or every RCPT is refused, it is that first
    // refusal and not DATA's reply, even when DATA was taken.
    const struct {
        const char* Name;
        const char* Mail;
        Lines RefusedRecipients;
        const char* Data;
        const char* Failure;
        bool EmptyMessage;   // DATA was taken, so "." ends it
    } cases[] = {
        {"sender refused, DATA refused", "550 5.7.1 not you\r\n", {}, "503 5.5.1 no valid recipients\r\n",
         "550 5.7.1 not you\r\n", false},
        {"sender refused, DATA taken", "550 5.7.1 not you\r\n", {}, "354 go ahead\r\n", "550 5.7.1 not you\r\n", true},
        {"every recipient refused", "250 ok\r\n", {"you@there", "two@there"}, "554 5.5.1 no valid recipients\r\n",
         "550 refused you@there\r\n", false},
        {"every recipient refused, DATA taken", "250 ok\r\n", {"you@there", "two@there"}, "354 go ahead\r\n",
         "550 refused you@there\r\n", true},
        {"DATA refused", "250 ok\r\n", {}, "451 4.3.0 try later\r\n", "451 4.3.0 try later\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSmtpScript script = EsmtpScript();
        script.HoldUntilData = true;
        script.Reply("MAIL", c.Mail);
        script.Reply("DATA", c.Data);
        // When DATA is taken, the client sends "." to end an empty message, and this reply to it
        // must not be mistaken for the failure.
        script.Reply(".", "554 5.5.1 no recipients\r\n");
        for (const std::string& address : c.RefusedRecipients)
            script.RcptRefused[address] = "550 refused " + address + "\r\n";
        TSmtpServer server(script);
        TNMSMTP smtp;
        Aim(smtp, server.Port(), 500, "");
        smtp.Security = secNone;
        Lines refused;
        smtp.OnRecipientNotFound = [&](const std::string& r) { refused.push_back(r); };
        smtp.Connect();
        smtp.PostMessage.FromAddress = "me@here";
        smtp.PostMessage.ToAddress.Add("you@there");
        smtp.PostMessage.ToAddress.Add("two@there");
        smtp.PostMessage.Body.Add("hello");
        // Both recipients are still sent in every case, because the whole group goes out before
        // any reply is read.
        EXPECT_EQ(MessageOf<Exception>([&] { smtp.SendMail(); }), c.Failure);
        EXPECT_EQ(refused, c.RefusedRecipients) << "each refused recipient fires its event";
        // The session is still in step: the next command gets its own reply.
        EXPECT_NO_THROW(smtp.Disconnect());
        Lines commands = server.Commands();
        EXPECT_EQ(commands.back(), "QUIT");
        // When DATA was refused no "." follows it; when DATA was taken the client ends the message
        // before QUIT.
        EXPECT_EQ(commands[commands.size() - 2], c.EmptyMessage ? "." : "DATA");
    }
}

TEST_F(Esmtp, WithoutPipeliningEachCommandWaitsForItsReply)
{
    TSmtpScript script = EsmtpScript();
    // This reply announces neither PIPELINING nor SIZE, but does announce 8BITMIME.
    script.Reply("EHLO", "250-server.example\r\n250 8BITMIME\r\n");
    ConnectTo(script);
    Message();
    Smtp.SendMail();
    EXPECT_EQ(Transaction(), (Lines{"RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>", "DATA", "."}))
        << "no SIZE parameter when the server announces no SIZE; a 7-bit body has no BODY parameter";
}

TEST_F(Esmtp, RefusedEhloFallsBackToHeloOnlyWithoutSecurityOrLogin)
{
    TSmtpScript script = EsmtpScript();
    script.Reply("EHLO", "502 5.5.1 command not implemented\r\n");
    ConnectTo(script);
    // HELO is tried only after the EHLO refusal.
    EXPECT_EQ(Server->Commands(), (Lines{"EHLO tester", "HELO tester"}));
    EXPECT_FALSE(Smtp.Capabilities.Has("PIPELINING"));
    Message();
    Smtp.SendMail();
    // Transaction keeps HELO because it filters out only EHLO lines.
    EXPECT_EQ(Transaction(), (Lines{"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>", "DATA", "."}));

    // With a login configured the refusal ends the session instead.
    TSmtpServer server(script);
    TNMSMTP smtp;
    Aim(smtp, server.Port(), 500, "");
    smtp.Security = secNone;
    smtp.LoginName = "ann";
    smtp.Password = "secret";
    // The failure is the EHLO reply as the server sent it.
    EXPECT_EQ(MessageOf<Exception>([&] { smtp.Connect(); }), "502 5.5.1 command not implemented\r\n");
    EXPECT_TRUE(server.Peer().WaitForFinished(1, 1000));
    // EHLO carries an empty name, matching the empty text passed to Aim. QUIT is still sent after
    // the refusal.
    EXPECT_EQ(server.Commands(), (Lines{"EHLO ", "QUIT"}));

    // A temporary refusal is no reason to fall back either.
    script.Reply("EHLO", "421 4.3.2 shutting down\r\n");
    TSmtpServer busy(script);
    TNMSMTP plain;
    Aim(plain, busy.Port(), 500, "");
    plain.Security = secNone;
    EXPECT_EQ(MessageOf<Exception>([&] { plain.Connect(); }), "421 4.3.2 shutting down\r\n");
}

TEST_F(Esmtp, LoginNeedsTheEhloDialogue)
{
    // No script is given, and Aim is not used, so Security keeps its default.
    Server = std::make_unique<TSmtpServer>();
    Smtp.Host = "127.0.0.1";
    Smtp.Port = Server->Port();
    Smtp.LoginName = "ann";
    EXPECT_EQ(MessageOf<Exception>([&] { Smtp.Connect(); }), "A login needs the EHLO dialogue: choose a connection security");
    // The check runs before any socket is opened.
    EXPECT_EQ(Server->Peer().Connections(), 0) << "nothing is sent";
}

TEST_F(Esmtp, MessageOverTheSizeLimitFailsBeforeTheTransaction)
{
    TSmtpScript script = EsmtpScript();
    script.Reply("EHLO", "250-server.example\r\n250-PIPELINING\r\n250 SIZE 1000\r\n");
    ConnectTo(script);
    Message();
    // 2000 bytes of body alone already exceed the announced limit of 1000.
    Smtp.PostMessage.Body.Add(std::string(2000, 'x'));
    const std::string failure = MessageOf<Exception>([&] { Smtp.SendMail(); });
    const std::string size = std::to_string(Smtp.MessageText().size());
    EXPECT_EQ(failure, "The message is " + size + " bytes; the server accepts at most 1000 bytes");
    // Not even RSET goes out: the size is checked before the transaction starts.
    EXPECT_EQ(Transaction(), Lines{}) << "no MAIL FROM, no upload";

    // Within the limit it goes, with its size announced.
    Smtp.PostMessage.Body.Clear();
    Smtp.PostMessage.Body.Add("short");
    Smtp.SendMail();
    // Index 1 is MAIL, after RSET; the failed attempt above left no commands behind.
    EXPECT_EQ(Transaction()[1], "MAIL FROM:<me@here> SIZE=" + std::to_string(Smtp.MessageText().size()));
}

TEST_F(Esmtp, EightBitAndNonAsciiAddresses)
{
    const struct {
        const char* Name;
        const char* Ehlo;
        const char* From;
        const char* Body;
        bool Accepts8Bit;
        const char* MailFrom;   // empty: the send fails with Failure
        const char* Failure;
    } cases[] = {
        {"8-bit body", "250-x\r\n250 8BITMIME\r\n", "me@here", "gr\xC3\xBC\xC3\x9F", true,
         "MAIL FROM:<me@here> BODY=8BITMIME", ""},
        {"7-bit body", "250-x\r\n250 8BITMIME\r\n", "me@here", "hello", true, "MAIL FROM:<me@here>", ""},
        {"8-bit body, no 8BITMIME", "250 x\r\n", "me@here", "gr\xC3\xBC\xC3\x9F", false, "MAIL FROM:<me@here>", ""},
        {"non-ASCII sender", "250-x\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", "j\xC3\xB6rg@here", "hello", true,
         "MAIL FROM:<j\xC3\xB6rg@here> BODY=8BITMIME SMTPUTF8", ""},   // the header holds the address
        {"non-ASCII sender, no SMTPUTF8", "250-x\r\n250 8BITMIME\r\n", "j\xC3\xB6rg@here", "hello", true, "",
         "The server does not accept non-ASCII addresses (no SMTPUTF8): j\xC3\xB6rg@here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSmtpScript script = EsmtpScript();
        script.Reply("EHLO", c.Ehlo);
        TSmtpServer server(script);
        TNMSMTP smtp;
        Aim(smtp, server.Port(), 500, "");
        smtp.Security = secNone;
        smtp.Connect();
        // Accepts8Bit follows the 8BITMIME keyword in the EHLO reply.
        EXPECT_EQ(smtp.Accepts8Bit, c.Accepts8Bit);
        smtp.PostMessage.FromAddress = c.From;
        smtp.PostMessage.ToAddress.Add("you@there");
        smtp.PostMessage.Body.Add(c.Body);
        // A case with a MAIL FROM line must send without raising; the others must raise exactly
        // Failure.
        EXPECT_EQ(MessageOf<Exception>([&] { smtp.SendMail(); }), *c.MailFrom ? NothingRaised : c.Failure);
        smtp.Disconnect();
        Lines commands = server.Commands();
        const bool mailSent = std::find_if(commands.begin(), commands.end(), [](const std::string& command) {
                                  return command.rfind("MAIL", 0) == 0;
                              }) != commands.end();
        // Index 2 is MAIL, after EHLO and RSET.
        if (*c.MailFrom)
            EXPECT_EQ(commands[2], c.MailFrom);
        else
            EXPECT_FALSE(mailSent);
    }
}

}  // namespace
