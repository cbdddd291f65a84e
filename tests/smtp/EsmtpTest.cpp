// The EHLO dialogue against a scripted server on 127.0.0.1: capabilities,
// the fallback to HELO, PIPELINING, SIZE, 8BITMIME and SMTPUTF8.
#include "SmtpTestSupport.h"
#include "ScriptedPeer.h"

#include "rtl/Exceptions.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

const char* const FullEhlo = "250-server.example\r\n250-PIPELINING\r\n250-SIZE 100000\r\n250-8BITMIME\r\n"
                             "250-SMTPUTF8\r\n250 HELP\r\n";

// The replies of a server that speaks EHLO; a test changes the ones it needs.
struct TEsmtpScript {
    std::string Greeting = "220 ready\r\n";
    std::string Ehlo = FullEhlo;
    std::map<std::string, std::string> Replies = {
        {"HELO", "250 hello\r\n"}, {"RSET", "250 reset\r\n"}, {"MAIL", "250 sender ok\r\n"},
        {"RCPT", "250 recipient ok\r\n"}, {"DATA", "354 go ahead\r\n"}, {".", "250 queued\r\n"},
        {"QUIT", "221 bye\r\n"}};
    std::map<std::string, std::string> RcptRefused;   // address -> reply
    // Holds every reply from RSET on until DATA arrives, then sends them all:
    // a client that waits for a reply inside the group never gets one.
    bool HoldUntilData = false;
};

struct TServerLog {
    std::mutex Lock;
    Lines Commands;
    Lines Get()
    {
        std::lock_guard guard(Lock);
        return Commands;
    }
};

std::function<std::string(const std::string&)> Answering(const TEsmtpScript& Script, std::shared_ptr<TServerLog> Log)
{
    auto inData = std::make_shared<bool>(false);
    auto held = std::make_shared<std::string>();
    return [Script, Log, inData, held](const std::string& line) -> std::string {
        if (*inData) {
            if (line != ".\r\n")
                return "";
            *inData = false;
        }
        std::string command = line.substr(0, line.size() - 2);
        {
            std::lock_guard guard(Log->Lock);
            Log->Commands.push_back(command);
        }
        std::string verb = command.substr(0, command.find(' '));
        std::string reply;
        if (verb == "EHLO")
            reply = Script.Ehlo;
        else if (verb == "RCPT" && command.size() > 10) {
            auto refused = Script.RcptRefused.find(command.substr(9, command.find('>') - 9));
            reply = refused != Script.RcptRefused.end() ? refused->second : Script.Replies.at("RCPT");
        } else if (Script.Replies.count(verb))
            reply = Script.Replies.at(verb);
        else
            reply = "500 unknown\r\n";
        if (verb == "DATA")
            *inData = reply[0] == '3';
        if (Script.HoldUntilData && (verb == "RSET" || verb == "MAIL" || verb == "RCPT")) {
            *held += reply;
            return "";
        }
        if (verb == "DATA") {
            reply = *held + reply;
            held->clear();
        }
        return reply;
    };
}

class Esmtp : public testing::Test {
protected:
    void ConnectTo(const TEsmtpScript& Script = {})
    {
        Peer.Send(Script.Greeting).Answer(Answering(Script, Log));
        Smtp.Host = "127.0.0.1";
        Smtp.Port = Peer.Port();
        Smtp.TimeOut = 500;
        Smtp.UserID = "tester";
        Smtp.Security = secNone;
        Smtp.Connect();
    }
    void Message()
    {
        Smtp.PostMessage.FromAddress = "me@here";
        Smtp.PostMessage.ToAddress.Add("you@there");
        Smtp.PostMessage.Subject = "Hi";
        Smtp.PostMessage.Body.Add("hello");
    }
    template <class TCall>
    std::string FailureOf(TCall Call)
    {
        try {
            Call();
        } catch (const Exception& e) {
            return e.Message;
        }
        return "(no failure)";
    }
    // The commands after EHLO, up to and without QUIT.
    Lines Transaction()
    {
        Lines all = Log->Get();
        Lines result;
        for (const std::string& command : all)
            if (command.rfind("EHLO", 0) != 0 && command != "QUIT")
                result.push_back(command);
        return result;
    }

    TScriptedPeer Peer;
    std::shared_ptr<TServerLog> Log = std::make_shared<TServerLog>();
    TComposer Smtp;
};

TEST(Capabilities, ParsedFromTheEhloReply)
{
    TCapabilities caps = TCapabilities::Parse(
        {"250-server.example greets you\r\n", "250-pipelining\r\n", "250-SIZE   52428800 \r\n",
         "250-AUTH=LOGIN\r\n", "250-AUTH PLAIN login SCRAM-SHA-256\r\n", "250-8BITMIME\r\n", "250 ENHANCEDSTATUSCODES\r\n"});
    EXPECT_TRUE(caps.Has("PIPELINING")) << "keywords are case-blind";
    EXPECT_TRUE(caps.Has("8BITMIME"));
    EXPECT_TRUE(caps.Has("ENHANCEDSTATUSCODES")) << "the last line counts too";
    EXPECT_FALSE(caps.Has("SERVER.EXAMPLE")) << "the first line names the server";
    EXPECT_FALSE(caps.Has("STARTTLS"));
    EXPECT_EQ(caps.SizeLimit(), 52428800);
    EXPECT_EQ(caps.AuthMechanisms(), (Lines{"LOGIN", "PLAIN", "SCRAM-SHA-256"}));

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
    TEsmtpScript script;
    script.HoldUntilData = true;   // a client that waits inside the group times out
    std::vector<std::string> events;
    Smtp.OnRecipientNotFound = [&](const std::string& r) { events.push_back("RecipientNotFound " + r); };
    Smtp.OnSuccess = [&](TObject*) { events.push_back("Success"); };
    script.RcptRefused["gone@there"] = "550 5.1.1 no such user\r\n";
    ConnectTo(script);
    EXPECT_TRUE(Smtp.Capabilities.Has("PIPELINING"));
    Message();
    Smtp.PostMessage.ToCarbonCopy.Add("Gone <gone@there>");
    Smtp.PostMessage.ToBlindCarbonCopy.Add("hidden@there");
    Smtp.SendMail();
    Smtp.Disconnect();
    const int size = static_cast<int>(Smtp.MessageText().size());
    EXPECT_EQ(Log->Get(), (Lines{"EHLO tester", "RSET", "MAIL FROM:<me@here> SIZE=" + std::to_string(size),
                                 "RCPT TO:<you@there>", "RCPT TO:<gone@there>", "RCPT TO:<hidden@there>", "DATA", ".",
                                 "QUIT"}));
    EXPECT_EQ(events, (Lines{"RecipientNotFound Gone <gone@there>", "Success"}));
}

TEST_F(Esmtp, RefusalsInsideTheGroup)
{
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
        TScriptedPeer peer;
        auto log = std::make_shared<TServerLog>();
        TEsmtpScript script;
        script.HoldUntilData = true;
        script.Replies["MAIL"] = c.Mail;
        script.Replies["DATA"] = c.Data;
        script.Replies["."] = "554 5.5.1 no recipients\r\n";
        for (const std::string& address : c.RefusedRecipients)
            script.RcptRefused[address] = "550 refused " + address + "\r\n";
        peer.Send(script.Greeting).Answer(Answering(script, log));
        TNMSMTP smtp;
        smtp.Host = "127.0.0.1";
        smtp.Port = peer.Port();
        smtp.TimeOut = 500;
        smtp.Security = secNone;
        Lines refused;
        smtp.OnRecipientNotFound = [&](const std::string& r) { refused.push_back(r); };
        smtp.Connect();
        smtp.PostMessage.FromAddress = "me@here";
        smtp.PostMessage.ToAddress.Add("you@there");
        smtp.PostMessage.ToAddress.Add("two@there");
        smtp.PostMessage.Body.Add("hello");
        EXPECT_EQ(FailureOf([&] { smtp.SendMail(); }), c.Failure);
        EXPECT_EQ(refused, c.RefusedRecipients) << "each refused recipient fires its event";
        // The session is still in step: the next command gets its own reply.
        EXPECT_NO_THROW(smtp.Disconnect());
        Lines commands = log->Get();
        EXPECT_EQ(commands.back(), "QUIT");
        EXPECT_EQ(commands[commands.size() - 2], c.EmptyMessage ? "." : "DATA");
    }
}

TEST_F(Esmtp, WithoutPipeliningEachCommandWaitsForItsReply)
{
    TEsmtpScript script;
    script.Ehlo = "250-server.example\r\n250 8BITMIME\r\n";
    ConnectTo(script);
    Message();
    Smtp.SendMail();
    EXPECT_EQ(Transaction(), (Lines{"RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>", "DATA", "."}))
        << "no SIZE parameter when the server announces no SIZE; a 7-bit body has no BODY parameter";
}

TEST_F(Esmtp, RefusedEhloFallsBackToHeloOnlyWithoutSecurityOrLogin)
{
    TEsmtpScript script;
    script.Ehlo = "502 5.5.1 command not implemented\r\n";
    ConnectTo(script);
    EXPECT_EQ(Log->Get(), (Lines{"EHLO tester", "HELO tester"}));
    EXPECT_FALSE(Smtp.Capabilities.Has("PIPELINING"));
    Message();
    Smtp.SendMail();
    EXPECT_EQ(Transaction(), (Lines{"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>", "DATA", "."}));

    // With a login configured the refusal ends the session instead.
    TScriptedPeer peer;
    auto log = std::make_shared<TServerLog>();
    peer.Send(script.Greeting).Answer(Answering(script, log));
    TNMSMTP smtp;
    smtp.Host = "127.0.0.1";
    smtp.Port = peer.Port();
    smtp.TimeOut = 500;
    smtp.Security = secNone;
    smtp.LoginName = "ann";
    smtp.Password = "secret";
    EXPECT_EQ(FailureOf([&] { smtp.Connect(); }), "502 5.5.1 command not implemented\r\n");
    EXPECT_TRUE(peer.WaitForFinished(1, 1000));
    EXPECT_EQ(log->Get(), (Lines{"EHLO ", "QUIT"}));

    // A temporary refusal is no reason to fall back either.
    TScriptedPeer busy;
    auto busyLog = std::make_shared<TServerLog>();
    script.Ehlo = "421 4.3.2 shutting down\r\n";
    busy.Send(script.Greeting).Answer(Answering(script, busyLog));
    TNMSMTP plain;
    plain.Host = "127.0.0.1";
    plain.Port = busy.Port();
    plain.TimeOut = 500;
    plain.Security = secNone;
    EXPECT_EQ(FailureOf([&] { plain.Connect(); }), "421 4.3.2 shutting down\r\n");
}

TEST_F(Esmtp, LoginNeedsTheEhloDialogue)
{
    Smtp.Host = "127.0.0.1";
    Smtp.Port = Peer.Port();
    Smtp.LoginName = "ann";
    EXPECT_EQ(FailureOf([&] { Smtp.Connect(); }), "A login needs the EHLO dialogue: choose a connection security");
    EXPECT_EQ(Peer.Connections(), 0) << "nothing is sent";
}

TEST_F(Esmtp, MessageOverTheSizeLimitFailsBeforeTheTransaction)
{
    TEsmtpScript script;
    script.Ehlo = "250-server.example\r\n250-PIPELINING\r\n250 SIZE 1000\r\n";
    ConnectTo(script);
    Message();
    Smtp.PostMessage.Body.Add(std::string(2000, 'x'));
    const std::string failure = FailureOf([&] { Smtp.SendMail(); });
    const std::string size = std::to_string(Smtp.MessageText().size());
    EXPECT_EQ(failure, "The message is " + size + " bytes; the server accepts at most 1000 bytes");
    EXPECT_EQ(Transaction(), Lines{}) << "no MAIL FROM, no upload";

    // Within the limit it goes, with its size announced.
    Smtp.PostMessage.Body.Clear();
    Smtp.PostMessage.Body.Add("short");
    Smtp.SendMail();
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
        TScriptedPeer peer;
        auto log = std::make_shared<TServerLog>();
        TEsmtpScript script;
        script.Ehlo = c.Ehlo;
        peer.Send(script.Greeting).Answer(Answering(script, log));
        TNMSMTP smtp;
        smtp.Host = "127.0.0.1";
        smtp.Port = peer.Port();
        smtp.TimeOut = 500;
        smtp.Security = secNone;
        smtp.Connect();
        EXPECT_EQ(smtp.Accepts8Bit, c.Accepts8Bit);
        smtp.PostMessage.FromAddress = c.From;
        smtp.PostMessage.ToAddress.Add("you@there");
        smtp.PostMessage.Body.Add(c.Body);
        EXPECT_EQ(FailureOf([&] { smtp.SendMail(); }), *c.MailFrom ? "(no failure)" : c.Failure);
        smtp.Disconnect();
        Lines commands = log->Get();
        const bool mailSent = std::find_if(commands.begin(), commands.end(), [](const std::string& command) {
                                  return command.rfind("MAIL", 0) == 0;
                              }) != commands.end();
        if (*c.MailFrom)
            EXPECT_EQ(commands[2], c.MailFrom);
        else
            EXPECT_FALSE(mailSent);
    }
}

}  // namespace
