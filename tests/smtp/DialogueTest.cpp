// The SMTP dialogue against a scripted server on 127.0.0.1.
#include "SmtpTestSupport.h"
#include "ScriptedPeer.h"

#include "rtl/Exceptions.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The replies of a well-behaved server; a test changes the ones it needs.
struct TServerScript {
    std::string Greeting = "220 ready\r\n";
    Lines Helo = {"250 hello\r\n"};   // one reply per HELO, the last one repeats
    std::string Rset = "250 reset\r\n";
    std::string Mail = "250 sender ok\r\n";
    std::map<std::string, std::string> RcptRefused;   // address -> reply
    std::string Data = "354 go ahead\r\n";
    std::string End = "250 queued\r\n";
    std::string Quit = "221 bye\r\n";
};

// What the server saw: the command lines, without the message text.
struct TServerLog {
    std::mutex Lock;
    Lines Commands;
    Lines Get()
    {
        std::lock_guard guard(Lock);
        return Commands;
    }
};

std::function<std::string(const std::string&)> Answering(const TServerScript& Script, std::shared_ptr<TServerLog> Log)
{
    auto inData = std::make_shared<bool>(false);
    auto helos = std::make_shared<size_t>(0);
    return [Script, Log, inData, helos](const std::string& line) -> std::string {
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
        auto starts = [&](const char* prefix) { return command.rfind(prefix, 0) == 0; };
        if (starts("HELO "))
            return Script.Helo[std::min((*helos)++, Script.Helo.size() - 1)];
        if (command == "RSET")
            return Script.Rset;
        if (starts("MAIL FROM:"))
            return Script.Mail;
        if (starts("RCPT TO:<")) {
            auto refused = Script.RcptRefused.find(command.substr(9, command.size() - 10));
            return refused != Script.RcptRefused.end() ? refused->second : "250 recipient ok\r\n";
        }
        if (command == "DATA") {
            *inData = Script.Data[0] == '3';
            return Script.Data;
        }
        if (command == ".")
            return Script.End;
        if (command == "QUIT")
            return Script.Quit;
        return "500 unknown\r\n";
    };
}

class Dialogue : public testing::Test {
protected:
    void Serve(const TServerScript& Script = {})
    {
        Peer.Send(Script.Greeting).Answer(Answering(Script, Log));
    }
    void Prepare()
    {
        Smtp.Host = "127.0.0.1";
        Smtp.Port = Peer.Port();
        Smtp.TimeOut = 300;
        Smtp.UserID = "tester";
    }
    void ConnectTo(const TServerScript& Script = {})
    {
        Serve(Script);
        Prepare();
        Smtp.Connect();
    }
    void Message()
    {
        Smtp.PostMessage.FromAddress = "me@here";
        Smtp.PostMessage.ToAddress.Add("you@there");
        Smtp.PostMessage.Subject = "Hi";
        Smtp.PostMessage.Body.Add("hello");
    }
    // Records every event of the component in order.
    void Watch()
    {
        Smtp.OnConnect = [this](TObject*) { Events.push_back("Connect"); };
        Smtp.OnSendStart = [this](TObject*) { Events.push_back("SendStart"); };
        Smtp.OnSuccess = [this](TObject*) { Events.push_back("Success"); };
        Smtp.OnFailure = [this](TObject*) { Events.push_back("Failure"); };
        Smtp.OnEncodeStart = [this](const std::string& f) { Events.push_back("EncodeStart " + f); };
        Smtp.OnEncodeEnd = [this](const std::string& f) { Events.push_back("EncodeEnd " + f); };
        Smtp.OnAttachmentNotFound = [this](const std::string& f) { Events.push_back("AttachmentNotFound " + f); };
        Smtp.OnRecipientNotFound = [this](const std::string& r) { Events.push_back("RecipientNotFound " + r); };
        Smtp.OnMailListReturn = [this](const std::string& a) { Events.push_back("MailListReturn " + a); };
        Smtp.OnPacketSent = [this](TObject*) {
            if (Events.empty() || Events.back() != "PacketSent")
                Events.push_back("PacketSent");
        };
    }
    // The message of the exception SendMail ends with.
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

    TScriptedPeer Peer;
    std::shared_ptr<TServerLog> Log = std::make_shared<TServerLog>();
    TComposer Smtp;
    TempDir Folder;
    Lines Events;
};

const Lines FullSession = {"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>", "DATA", ".", "QUIT"};

// Every byte the server receives, in order: commands, header block, body with the
// transparency rule applied to the attachment lines, end of data, QUIT.
TEST_F(Dialogue, ExactBytesOfASession)
{
    const std::string file = MakeFile(Folder, "fourteen.bin", RandomBytes(14, 3));   // uuencodes to a line beginning with "."
    ConnectTo();
    Smtp.EncodeType = uuCode;
    Smtp.PostMessage.FromName = "Me";
    Smtp.PostMessage.FromAddress = "me@here";
    Smtp.PostMessage.ToAddress.Add("You <you@there>");
    Smtp.PostMessage.ToCarbonCopy.Add("mailto:cc@there");
    Smtp.PostMessage.ToBlindCarbonCopy.Add("Hidden <bcc@there>");
    Smtp.PostMessage.Subject = "Report";
    for (const char* line : {".", "x", ".y"})
        Smtp.PostMessage.Body.Add(line);
    Smtp.PostMessage.Attachments.Add(file);
    Smtp.SendMail();
    Smtp.Disconnect();
    ASSERT_TRUE(Peer.WaitForFinished(1, 1000));

    std::string body = Smtp.BodyStream.ToString();
    const std::string begin = "\r\n\r\nbegin 644 fourteen.bin\r\n";
    size_t encoded = body.find(begin, body.find("Content-Disposition")) + begin.size();
    ASSERT_EQ(body[encoded], '.');
    std::string wireBody = body;
    wireBody.insert(encoded, ".");
    EXPECT_EQ(Peer.Received(),
              "HELO tester\r\nRSET\r\nMAIL FROM:<me@here>\r\nRCPT TO:<you@there>\r\nRCPT TO:<cc@there>\r\n"
              "RCPT TO:<bcc@there>\r\nDATA\r\n"
              "From: Me<me@here>\r\nTo: You <you@there>\r\nCC: mailto:cc@there\r\nSubject: Report\r\n"
              "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + Smtp.Boundary + "\"\r\n\r\n\r\n"
              + wireBody + ".\r\nQUIT\r\n");
    EXPECT_NE(body.find("\r\n\r\n..\r\nx\r\n..y\r\n"), std::string::npos) << "body lines doubled once, when composed";
    EXPECT_EQ(Smtp.BytesTotal, static_cast<int32_t>(wireBody.size())) << "progress counts the bytes on the wire";
    EXPECT_EQ(Smtp.BytesSent, Smtp.BytesTotal);
}

TEST_F(Dialogue, MultiLineGreetingAndHeloReplyAreConsumed)
{
    TServerScript script;
    script.Greeting = "220-first\r\n220-second\r\n 220 indented\r\n220 last\r\n";
    script.Helo = {"250-hello\r\n250-SIZE 1000\r\n250 HELP\r\n"};
    Watch();
    ConnectTo(script);
    Message();
    Smtp.SendMail();
    Smtp.Disconnect();
    EXPECT_EQ(Log->Get(), FullSession);
    EXPECT_EQ(Events, (Lines{"Connect", "SendStart", "PacketSent", "Success"}));
}

TEST_F(Dialogue, RefusedGreetingSendsQuitAndNoHelo)
{
    const struct {
        const char* Greeting;
        const char* Failure;
    } cases[] = {
        {"421 busy\r\n", "421 busy\r\n"},
        {"421-busy\r\n421 try later\r\n", "421 try later\r\n"},
        {"554 no\n", "554 no\n"},
    };
    for (const auto& c : cases) {
        TScriptedPeer peer;
        auto log = std::make_shared<TServerLog>();
        TServerScript script;
        script.Greeting = c.Greeting;
        peer.Send(script.Greeting).Answer(Answering(script, log));
        TNMSMTP smtp;
        smtp.Host = "127.0.0.1";
        smtp.Port = peer.Port();
        smtp.TimeOut = 300;
        bool connected = false;
        smtp.OnConnect = [&](TObject*) { connected = true; };
        EXPECT_EQ(FailureOf([&] { smtp.Connect(); }), c.Failure);
        EXPECT_TRUE(peer.WaitForFinished(1, 1000));
        EXPECT_EQ(log->Get(), Lines{"QUIT"}) << c.Greeting;
        EXPECT_FALSE(smtp.Connected);
        EXPECT_FALSE(smtp.Busy);
        EXPECT_FALSE(connected);
    }
}

TEST_F(Dialogue, RefusedHelo)
{
    const struct {
        const char* Name;
        bool Handler;
        bool SetsHandled;
        Lines Replies;
        Lines Commands;
        int Calls;
        const char* Failure;
    } cases[] = {
        {"no handler", false, false, {"550 who\r\n"}, {"HELO tester", "QUIT"}, 0, "Authentication failed"},
        {"handler leaves Handled", true, false, {"550 who\r\n"}, {"HELO tester", "QUIT"}, 1, "Authentication failed"},
        {"refused twice", true, true, {"550 who\r\n", "501 still no\r\n"},
         {"HELO tester", "HELO second", "QUIT"}, 1, "Authentication failed"},
        {"accepted the second time", true, true, {"300 hmm\r\n", "250 ok\r\n"},
         {"HELO tester", "HELO second"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer;
        auto log = std::make_shared<TServerLog>();
        TServerScript script;
        script.Helo = c.Replies;
        peer.Send(script.Greeting).Answer(Answering(script, log));
        TNMSMTP smtp;
        smtp.Host = "127.0.0.1";
        smtp.Port = peer.Port();
        smtp.TimeOut = 300;
        smtp.UserID = "tester";
        int calls = 0, connects = 0;
        if (c.Handler)
            smtp.OnAuthenticationFailed = [&](bool& handled) {
                ++calls;
                EXPECT_FALSE(handled);
                smtp.UserID = "second";
                handled = c.SetsHandled;
            };
        smtp.OnConnect = [&](TObject* sender) {
            EXPECT_EQ(sender, &smtp);
            EXPECT_FALSE(smtp.Busy) << "Busy is released before OnConnect";
            ++connects;
        };
        std::string failure = c.Failure[0] ? FailureOf([&] { smtp.Connect(); }) : "";
        if (!c.Failure[0])
            smtp.Connect();
        EXPECT_EQ(failure, c.Failure);
        EXPECT_EQ(calls, c.Calls);
        EXPECT_EQ(connects, c.Failure[0] ? 0 : 1);
        EXPECT_EQ(log->Get(), c.Commands);
        EXPECT_EQ(smtp.Connected, !c.Failure[0]);
    }
}

TEST_F(Dialogue, IncompleteHeader)
{
    const struct {
        const char* Name;
        bool From;
        bool Handler;
        std::function<void(TNMSMTP&, bool&)> Repair;
        std::vector<int> Types;   // hiType of each handler call
        const char* Failure;
    } cases[] = {
        {"no handler", false, false, {}, {}, "Incomplete Header"},
        {"handler leaves handled", true, true, [](TNMSMTP&, bool&) {}, {2}, "Incomplete Header"},
        {"sender and recipients missing, handler gives only the sender", false, true,
         [](TNMSMTP& s, bool& h) { s.PostMessage.FromAddress = "me@here"; h = true; }, {1}, "Incomplete Header"},
        {"handler gives the recipient", true, true,
         [](TNMSMTP& s, bool& h) { s.PostMessage.ToAddress.Add("late@there"); h = true; }, {2}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer;
        auto log = std::make_shared<TServerLog>();
        peer.Send("220 ready\r\n").Answer(Answering({}, log));
        TComposer smtp;
        smtp.Host = "127.0.0.1";
        smtp.Port = peer.Port();
        smtp.TimeOut = 300;
        smtp.UserID = "tester";
        smtp.Connect();
        if (c.From)
            smtp.PostMessage.FromAddress = "me@here";
        std::vector<int> types;
        if (c.Handler)
            smtp.OnHeaderIncomplete = [&](bool& handled, int hiType) {
                EXPECT_FALSE(handled);
                types.push_back(hiType);
                c.Repair(smtp, handled);
            };
        int starts = 0;
        smtp.OnSendStart = [&](TObject*) { ++starts; };
        std::string failure = FailureOf([&] { smtp.SendMail(); });
        EXPECT_EQ(types, c.Types);
        if (c.Failure[0]) {
            EXPECT_EQ(failure, c.Failure);
            EXPECT_EQ(log->Get(), Lines{"HELO tester"});
            EXPECT_EQ(starts, 0);
        } else {
            EXPECT_EQ(failure, "(no failure)");
            EXPECT_EQ(log->Get(), (Lines{"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<late@there>",
                                         "DATA", "."}));
            ASSERT_GE(smtp.FinalHeader.FieldIndex("To"), 0);
            EXPECT_EQ(smtp.FinalHeader[smtp.FinalHeader.FieldIndex("To")], "To: late@there")
                << "the header names the recipient the handler gave";
        }
        EXPECT_FALSE(smtp.Busy);
    }
}

TEST_F(Dialogue, RefusedRecipientsFireTheEventAndTheSendGoesOn)
{
    TServerScript script;
    script.RcptRefused["c@x"] = "550 no such user\r\n";
    script.RcptRefused["d@x"] = "301 odd\r\n";
    script.RcptRefused["e@x"] = "300 just accepted\r\n";
    Watch();
    ConnectTo(script);
    Smtp.PostMessage.FromAddress = "me@here";
    Smtp.PostMessage.ToAddress.Add("a@x");
    Smtp.PostMessage.ToCarbonCopy.Add("Copy <c@x>");
    Smtp.PostMessage.ToCarbonCopy.Add("<>");   // no address: no command, no event
    Smtp.PostMessage.ToBlindCarbonCopy.Add("mailto:d@x");
    Smtp.PostMessage.ToBlindCarbonCopy.Add("e@x");
    Smtp.SendMail();
    EXPECT_EQ(Log->Get(), (Lines{"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<a@x>", "RCPT TO:<c@x>",
                                 "RCPT TO:<d@x>", "RCPT TO:<e@x>", "DATA", "."}));
    // No body, so no piece of it to report.
    EXPECT_EQ(Events, (Lines{"Connect", "SendStart", "RecipientNotFound Copy <c@x>", "RecipientNotFound mailto:d@x",
                             "Success"}));
}

TEST_F(Dialogue, RefusalsThatFailTheSend)
{
    const struct {
        const char* Name;
        std::function<void(TServerScript&)> Change;
        const char* Failure;
        Lines Commands;
        Lines Events;
    } cases[] = {
        {"RSET refused", [](TServerScript& s) { s.Rset = "421 closing\r\n"; }, "421 closing\r\n",
         {"HELO tester", "RSET"}, {"SendStart"}},
        {"MAIL FROM refused", [](TServerScript& s) { s.Mail = "553 bad sender\r\n"; }, "553 bad sender\r\n",
         {"HELO tester", "RSET", "MAIL FROM:<me@here>"}, {"SendStart"}},
        {"every recipient refused: no DATA, the refusal says why",
         [](TServerScript& s) {
             s.RcptRefused["you@there"] = "550 unknown\r\n";
             s.Data = "554 no valid recipients\r\n";
         },
         "550 unknown\r\n", {"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>"},
         {"SendStart", "RecipientNotFound you@there"}},
        {"end of data refused", [](TServerScript& s) { s.End = "552 too big\r\n"; }, "552 too big\r\n",
         {"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>", "DATA", "."},
         {"SendStart", "PacketSent", "Failure"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer;
        auto log = std::make_shared<TServerLog>();
        TServerScript script;
        c.Change(script);
        peer.Send(script.Greeting).Answer(Answering(script, log));
        Smtp.Host = "127.0.0.1";
        Smtp.Port = peer.Port();
        Smtp.TimeOut = 300;
        Smtp.UserID = "tester";
        Smtp.Connect();
        Smtp.PostMessage = TPostMessage();
        Message();
        Events.clear();
        Watch();
        EXPECT_EQ(FailureOf([&] { Smtp.SendMail(); }), c.Failure);
        EXPECT_EQ(log->Get(), c.Commands);
        EXPECT_EQ(Events, c.Events);
        EXPECT_EQ(Smtp.PostMessage.ToAddress.Count(), 1) << "a failed send clears nothing";
        EXPECT_FALSE(Smtp.Busy);
        EXPECT_TRUE(Smtp.Connected) << "a failed send keeps the session";
        Smtp.Disconnect();
    }
}

TEST_F(Dialogue, QuitReply)
{
    const struct {
        const char* Reply;
        bool Refused;
    } cases[] = {{"221 bye\r\n", false}, {"339 fine\r\n", false}, {"340 no\r\n", true}, {"500 what\r\n", true}};
    for (const auto& [reply, refused] : cases) {
        TScriptedPeer peer;
        auto log = std::make_shared<TServerLog>();
        TServerScript script;
        script.Quit = reply;
        peer.Send(script.Greeting).Answer(Answering(script, log));
        TNMSMTP smtp;
        smtp.Host = "127.0.0.1";
        smtp.Port = peer.Port();
        smtp.TimeOut = 300;
        smtp.Connect();
        EXPECT_EQ(FailureOf([&] { smtp.Disconnect(); }), refused ? reply : "(no failure)");
        EXPECT_FALSE(smtp.Connected) << "the socket is closed in every case";
    }
}

TEST_F(Dialogue, BusyTurnsANestedSendIntoNothing)
{
    ConnectTo();
    Message();
    int starts = 0;
    Smtp.OnSendStart = [&](TObject*) {
        ++starts;
        EXPECT_TRUE(Smtp.Busy);
        Smtp.SendMail();
    };
    Smtp.OnPacketSent = [&](TObject*) { Smtp.SendMail(); };
    Smtp.SendMail();
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(Smtp.Busy);
    Smtp.Disconnect();
    EXPECT_EQ(Log->Get(), FullSession);
}

// A Connect run from a handler inside SendMail leaves the send's guard in place.
TEST_F(Dialogue, ConnectFromOnConnectionRequiredKeepsBusy)
{
    Serve();
    Prepare();
    Message();
    int asked = 0;
    Smtp.OnConnectionRequired = [&](bool& handled) {
        ++asked;
        Smtp.Connect();
        EXPECT_TRUE(Smtp.Busy);
        handled = true;
    };
    Smtp.SendMail();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(Smtp.Busy);
    Smtp.Disconnect();
    EXPECT_EQ(Log->Get(), FullSession);
}

TEST_F(Dialogue, ClearParams)
{
    const std::string file = MakeFile(Folder, "a.txt", "a");
    for (bool clear : {true, false}) {
        TScriptedPeer peer;
        auto log = std::make_shared<TServerLog>();
        peer.Send("220 ready\r\n").Answer(Answering({}, log));
        TNMSMTP smtp;
        smtp.Host = "127.0.0.1";
        smtp.Port = peer.Port();
        smtp.TimeOut = 300;
        smtp.ClearParams = clear;
        smtp.Connect();
        smtp.PostMessage.FromAddress = "me@here";
        smtp.PostMessage.ToAddress.Add("a@x");
        smtp.PostMessage.ToCarbonCopy.Add("b@x");
        smtp.PostMessage.ToBlindCarbonCopy.Add("c@x");
        smtp.PostMessage.Attachments.Add(file);
        smtp.PostMessage.Body.Add("text");
        smtp.PostMessage.Subject = "S";
        smtp.SendMail();
        const TPostMessage& m = smtp.PostMessage;
        const int kept = clear ? 0 : 1;
        EXPECT_EQ(m.ToAddress.Count(), kept);
        EXPECT_EQ(m.ToCarbonCopy.Count(), kept);
        EXPECT_EQ(m.ToBlindCarbonCopy.Count(), kept);
        EXPECT_EQ(m.Attachments.Count(), kept);
        EXPECT_EQ(m.Body.Count(), 1);
        EXPECT_EQ(m.Subject, "S");
        EXPECT_EQ(m.FromAddress, "me@here");
    }
}

TEST_F(Dialogue, EventOrderWithOneAttachment)
{
    const std::string file = MakeFile(Folder, "data.bin", RandomBytes(200000, 5));
    TServerScript script;
    script.RcptRefused["gone@there"] = "550 unknown\r\n";
    Watch();
    ConnectTo(script);
    Message();
    Smtp.PostMessage.ToAddress.Add("gone@there");
    Smtp.PostMessage.Attachments.Add(file);
    Smtp.SendMail();
    EXPECT_EQ(Events, (Lines{"Connect", "EncodeStart " + file, "EncodeEnd " + file, "SendStart",
                             "RecipientNotFound gone@there", "PacketSent", "Success"}));
}

TEST_F(Dialogue, MissingAttachmentSendsNoCommand)
{
    const std::string missing = Folder.File("gone.pdf");
    Watch();
    ConnectTo();
    Message();
    Smtp.PostMessage.Attachments.Add(missing);
    EXPECT_EQ(FailureOf([&] { Smtp.SendMail(); }), "Cannot open file " + missing);
    Smtp.Disconnect();
    EXPECT_EQ(Log->Get(), (Lines{"HELO tester", "QUIT"}));
    EXPECT_EQ(Events, (Lines{"Connect", "AttachmentNotFound " + missing}));
}

TEST_F(Dialogue, LineBreaksInValuesSendNothing)
{
    const struct {
        const char* Name;
        std::function<void(TPostMessage&)> Spoil;
    } cases[] = {
        {"FromAddress", [](TPostMessage& m) { m.FromAddress = "me@here>\r\nRCPT TO:<x@y"; }},
        {"FromName", [](TPostMessage& m) { m.FromName = "Me\nBcc: x@y"; }},
        {"ToAddress", [](TPostMessage& m) { m.ToAddress.Add("x@y\r\nDATA"); }},
        {"ToCarbonCopy", [](TPostMessage& m) { m.ToCarbonCopy.Add("x@y\r"); }},
        {"ToBlindCarbonCopy", [](TPostMessage& m) { m.ToBlindCarbonCopy.Add("\nx@y"); }},
        {"Subject", [](TPostMessage& m) { m.Subject = "Hi\r\nX-Evil: 1"; }},
        {"LocalProgram", [](TPostMessage& m) { m.LocalProgram = "P\n"; }},
        {"ReplyTo", [](TPostMessage& m) { m.ReplyTo = "a\rb"; }},
        {"Date", [](TPostMessage& m) { m.Date = "today\r\n"; }},
    };
    Watch();
    ConnectTo();
    for (const auto& c : cases) {
        Smtp.PostMessage = TPostMessage();
        Message();
        c.Spoil(Smtp.PostMessage);
        EXPECT_EQ(FailureOf([&] { Smtp.SendMail(); }), std::string("Invalid line break in ") + c.Name);
    }
    Smtp.PostMessage = TPostMessage();
    Message();
    Smtp.Charset = "us-ascii\r\nX-Evil: 1";
    EXPECT_EQ(FailureOf([&] { Smtp.SendMail(); }), "Invalid line break in Charset");
    Smtp.Disconnect();
    EXPECT_EQ(Log->Get(), (Lines{"HELO tester", "QUIT"}));
    EXPECT_EQ(Events, Lines{"Connect"});
}

TEST_F(Dialogue, LineBreakInUserIdConnectsNowhere)
{
    Serve();
    Prepare();
    Smtp.UserID = "me\r\nMAIL FROM:<x@y>";
    EXPECT_EQ(FailureOf([&] { Smtp.Connect(); }), "Invalid line break in UserID");
    EXPECT_EQ(Peer.Connections(), 0);
    EXPECT_FALSE(Smtp.Busy);
}

// A server that closes, resets or stops answering ends the operation with a
// failure, never with a success, and within the time limit.
TEST_F(Dialogue, ServerThatClosesOrFallsSilent)
{
    const struct {
        const char* Name;
        std::function<void(TScriptedPeer&)> Script;
        bool FailsInConnect;
    } cases[] = {
        {"closes before the HELO reply", [](TScriptedPeer& p) { p.Send("220 ready\r\n").ExpectLine().Close(); }, true},
        {"closes inside a multi-line greeting", [](TScriptedPeer& p) { p.Send("220-wait\r\n").Close(); }, true},
        {"closes inside a multi-line HELO reply",
         [](TScriptedPeer& p) { p.Send("220 ready\r\n").ExpectLine().Send("250-hi\r\n").Close(); }, true},
        {"silent after the greeting", [](TScriptedPeer& p) { p.Send("220 ready\r\n").ExpectLine(); }, true},
        {"closes after MAIL FROM",
         [](TScriptedPeer& p) {
             p.Send("220 ready\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine().Close();
         },
         false},
        {"resets after RCPT TO",
         [](TScriptedPeer& p) {
             p.Send("220 ready\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine()
                 .Send("250 ok\r\n").ExpectLine().Reset();
         },
         false},
        {"silent after the data",
         [](TScriptedPeer& p) {
             p.Send("220 ready\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine()
                 .Send("250 ok\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine().Send("354 go\r\n")
                 .ExpectUntil("\r\n.\r\n");
         },
         false},
        {"closes instead of answering the end of data",
         [](TScriptedPeer& p) {
             p.Send("220 ready\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine()
                 .Send("250 ok\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine().Send("354 go\r\n")
                 .ExpectUntil("\r\n.\r\n").Close();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer;
        c.Script(peer);
        TNMSMTP smtp;
        smtp.Host = "127.0.0.1";
        smtp.Port = peer.Port();
        smtp.TimeOut = 200;
        smtp.UserID = "tester";
        smtp.PostMessage.FromAddress = "me@here";
        smtp.PostMessage.ToAddress.Add("you@there");
        smtp.PostMessage.Body.Add("text");
        bool succeeded = false;
        smtp.OnSuccess = [&](TObject*) { succeeded = true; };
        const auto start = std::chrono::steady_clock::now();
        std::string failure = FailureOf([&] {
            smtp.Connect();
            smtp.SendMail();
        });
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_NE(failure, "(no failure)");
        EXPECT_FALSE(succeeded);
        if (c.FailsInConnect) {
            EXPECT_FALSE(smtp.Connected) << "a failed Connect closes the socket";
        }
        // Each wait is bounded by the time limit: at most a read and the QUIT's read.
        EXPECT_LT(elapsed, std::chrono::milliseconds(5 * 200));
    }
}

TEST_F(Dialogue, ReplyContinuationNeverReadsPastAShortLine)
{
    Smtp.TimeOut = 100;
    for (const char* line : {"", "2", "25", "250", "250 ok\r\n", "250\r\n"}) {
        std::string reply = line;
        Smtp.ReadReplyContinuation(reply);   // unconnected: any read would fail
        EXPECT_EQ(reply, line);
    }
}

// A reply of Count lines with the given code, the last one "<code> last".
std::string MultiLine(const std::string& Code, int Count)
{
    std::string reply;
    for (int i = 1; i < Count; ++i)
        reply += Code + "-line " + std::to_string(i) + "\r\n";
    return reply + Code + " last\r\n";
}

// Every reply is read to its last line and judged by its code, at every step: a reply
// in several lines keeps the dialogue in step, and a refusal's last line is the failure.
TEST_F(Dialogue, MultiLineRepliesAtEveryStep)
{
    const Lines toData = {"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>", "DATA"};
    auto upTo = [&](size_t count, Lines tail) {
        Lines commands(toData.begin(), toData.begin() + static_cast<std::ptrdiff_t>(count));
        commands.insert(commands.end(), tail.begin(), tail.end());
        return commands;
    };
    const struct {
        const char* Step;
        std::function<void(TServerScript&, const std::string&)> Set;
        const char* Accepting;
        const char* Refusing;
        Lines RefusedCommands;
        std::string RefusedFailure;   // empty: the refusal's last line
    } steps[] = {
        {"greeting", [](TServerScript& s, const std::string& r) { s.Greeting = r; }, "220", "421", {"QUIT"}, ""},
        {"HELO", [](TServerScript& s, const std::string& r) { s.Helo = {r}; }, "250", "550",
         upTo(1, {"QUIT"}), "Authentication failed"},
        {"RSET", [](TServerScript& s, const std::string& r) { s.Rset = r; }, "250", "421", upTo(2, {"QUIT"}), ""},
        {"MAIL FROM", [](TServerScript& s, const std::string& r) { s.Mail = r; }, "250", "553", upTo(3, {"QUIT"}), ""},
        {"RCPT TO", [](TServerScript& s, const std::string& r) { s.RcptRefused["you@there"] = r; }, "250", "550",
         upTo(4, {"QUIT"}), ""},
        {"DATA", [](TServerScript& s, const std::string& r) { s.Data = r; }, "354", "554", upTo(5, {"QUIT"}), ""},
        {"end of data", [](TServerScript& s, const std::string& r) { s.End = r; }, "250", "552",
         upTo(5, {".", "QUIT"}), ""},
        {"QUIT", [](TServerScript& s, const std::string& r) { s.Quit = r; }, "221", "500", FullSession, ""},
    };
    for (const auto& step : steps) {
        for (int count : {2, 3}) {
            for (bool refused : {false, true}) {
                SCOPED_TRACE(std::string(step.Step) + (refused ? " refused in " : " accepted in ")
                             + std::to_string(count) + " lines");
                const std::string reply = MultiLine(refused ? step.Refusing : step.Accepting, count);
                TServerScript script;
                step.Set(script, reply);
                TScriptedPeer peer;
                auto log = std::make_shared<TServerLog>();
                peer.Send(script.Greeting).Answer(Answering(script, log));
                TNMSMTP smtp;
                smtp.Host = "127.0.0.1";
                smtp.Port = peer.Port();
                smtp.TimeOut = 1000;
                smtp.UserID = "tester";
                smtp.PostMessage.FromAddress = "me@here";
                smtp.PostMessage.ToAddress.Add("you@there");
                smtp.PostMessage.Body.Add("hello");
                std::string failure = FailureOf([&] {
                    smtp.Connect();
                    smtp.SendMail();
                });
                if (smtp.Connected) {
                    const std::string quit = FailureOf([&] { smtp.Disconnect(); });
                    if (failure == "(no failure)")
                        failure = quit;
                }
                EXPECT_TRUE(peer.WaitForFinished(1, 2000));
                if (!refused) {
                    EXPECT_EQ(failure, "(no failure)");
                    EXPECT_EQ(log->Get(), FullSession);
                    EXPECT_EQ(smtp.LastReply, std::string(step.Step) == "QUIT" ? "221 last\r\n" : "221 bye\r\n")
                        << "the last reply read is QUIT's own";
                } else {
                    EXPECT_EQ(failure, step.RefusedFailure.empty() ? std::string(step.Refusing) + " last\r\n"
                                                                   : step.RefusedFailure);
                    EXPECT_EQ(log->Get(), step.RefusedCommands);
                }
            }
        }
    }
}

// A recipient refused in several lines (as large providers do) leaves the next
// recipient, DATA and the end of data in step; with every recipient refused no DATA
// goes out and the first refusal is the failure.
TEST_F(Dialogue, RecipientsRefusedInSeveralLines)
{
    TServerScript script;
    script.RcptRefused["bad@x"] = "550-5.1.1 The email account that you tried to reach does not exist.\r\n"
                                  "550-5.1.1 Please try double-checking the recipient's email address\r\n"
                                  "550 5.1.1 for typos or unnecessary spaces.\r\n";
    script.RcptRefused["worse@x"] = "553 no relay\r\n";
    Watch();
    ConnectTo(script);
    Smtp.PostMessage.FromAddress = "me@here";
    Smtp.PostMessage.ToAddress.Add("bad@x");
    Smtp.PostMessage.ToAddress.Add("you@there");
    Smtp.PostMessage.Body.Add("hello");
    Smtp.SendMail();
    EXPECT_EQ(Log->Get(), (Lines{"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<bad@x>", "RCPT TO:<you@there>",
                                 "DATA", "."}));
    EXPECT_EQ(Events, (Lines{"Connect", "SendStart", "RecipientNotFound bad@x", "PacketSent", "Success"}));
    EXPECT_EQ(Smtp.LastReply, "250 queued\r\n");

    Events.clear();
    Smtp.PostMessage.ToAddress.Add("bad@x");
    Smtp.PostMessage.ToCarbonCopy.Add("Worse <worse@x>");
    EXPECT_EQ(FailureOf([&] { Smtp.SendMail(); }), "550 5.1.1 for typos or unnecessary spaces.\r\n");
    EXPECT_EQ(Events, (Lines{"SendStart", "RecipientNotFound bad@x", "RecipientNotFound Worse <worse@x>"}));
    const Lines commands = Log->Get();
    EXPECT_EQ(Lines(commands.end() - 4, commands.end()),
              (Lines{"RSET", "MAIL FROM:<me@here>", "RCPT TO:<bad@x>", "RCPT TO:<worse@x>"}));
    EXPECT_TRUE(Smtp.Connected);
}

// The lines of the last reply stay readable: the code of its first line, every line as sent.
TEST_F(Dialogue, TheLastReplysLinesAreKept)
{
    TServerScript script;
    script.Helo = {"250-mail.example greets you\r\n250-SIZE 1000\r\n 8BITMIME\r\n250 HELP\r\n"};
    ConnectTo(script);
    EXPECT_EQ(Smtp.Reply.Code, 250);
    EXPECT_EQ(Smtp.Reply.Lines, (Lines{"250-mail.example greets you\r\n", "250-SIZE 1000\r\n", " 8BITMIME\r\n",
                                       "250 HELP\r\n"}));
    EXPECT_EQ(Smtp.LastReply, "250 HELP\r\n");
    EXPECT_EQ(Smtp.ReplyNumber, 250);
}

// A line that carries no three-digit code is no SMTP reply: the dialogue ends there,
// saying so, at every step (a POP3 or IMAP server named by mistake).
TEST_F(Dialogue, ALineWithoutACodeIsNoSmtpReply)
{
    const char* const notSmtp = "The server did not answer as an SMTP server: ";
    const struct {
        const char* Name;
        std::function<void(TServerScript&)> Change;
        std::string Failure;
    } cases[] = {
        {"POP3 greeting", [](TServerScript& s) { s.Greeting = "+OK POP3 server ready\r\n"; },
         std::string(notSmtp) + "\"+OK POP3 server ready\""},
        {"IMAP greeting", [](TServerScript& s) { s.Greeting = "* OK [CAPABILITY IMAP4rev1] ready\r\n"; },
         std::string(notSmtp) + "\"* OK [CAPABILITY IMAP4rev1] ready\""},
        {"greeting in two digits", [](TServerScript& s) { s.Greeting = "22 ready\r\n"; },
         std::string(notSmtp) + "\"22 ready\""},
        {"greeting in four digits", [](TServerScript& s) { s.Greeting = "2200 ready\r\n"; },
         std::string(notSmtp) + "\"2200 ready\""},
        {"greeting continued by an uncoded line",
         [](TServerScript& s) { s.Greeting = "220-ready\r\nhello there\r\n220 ok\r\n"; },
         std::string(notSmtp) + "\"hello there\""},
        {"HELO", [](TServerScript& s) { s.Helo = {"-ERR unknown command\r\n"}; },
         std::string(notSmtp) + "\"-ERR unknown command\""},
        {"RSET", [](TServerScript& s) { s.Rset = "OK\r\n"; }, std::string(notSmtp) + "\"OK\""},
        {"MAIL FROM", [](TServerScript& s) { s.Mail = "ok sender\r\n"; }, std::string(notSmtp) + "\"ok sender\""},
        {"RCPT TO", [](TServerScript& s) { s.RcptRefused["you@there"] = "fine\r\n"; }, std::string(notSmtp) + "\"fine\""},
        {"DATA", [](TServerScript& s) { s.Data = "go\r\n"; }, std::string(notSmtp) + "\"go\""},
        {"a long line is quoted in part", [](TServerScript& s) { s.Rset = std::string(200, 'x') + "\r\n"; },
         std::string(notSmtp) + "\"" + std::string(80, 'x') + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer;
        auto log = std::make_shared<TServerLog>();
        TServerScript script;
        c.Change(script);
        script.Quit = "221 bye\r\n";
        peer.Send(script.Greeting).Answer(Answering(script, log));
        TNMSMTP smtp;
        smtp.Host = "127.0.0.1";
        smtp.Port = peer.Port();
        smtp.TimeOut = 1000;
        smtp.UserID = "tester";
        smtp.PostMessage.FromAddress = "me@here";
        smtp.PostMessage.ToAddress.Add("you@there");
        bool succeeded = false;
        smtp.OnSuccess = [&](TObject*) { succeeded = true; };
        EXPECT_EQ(FailureOf([&] {
                      smtp.Connect();
                      smtp.SendMail();
                  }),
                  c.Failure);
        EXPECT_FALSE(succeeded);
        const Lines commands = log->Get();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "."), 0) << "no message text was ended";
        if (smtp.Connected)
            smtp.Disconnect();
    }
}

// The time limit covers a whole reply: continuation lines that keep coming, each
// well within the limit, do not keep the dialogue waiting.
TEST_F(Dialogue, AWholeReplyArrivesWithinTheTimeLimit)
{
    auto trickle = [](TScriptedPeer& p, const std::string& code) {
        for (int i = 0; i < 40; ++i)
            p.Send(code + "-still here\r\n").Pause(100);
    };
    const struct {
        const char* Name;
        std::function<void(TScriptedPeer&)> Script;
    } cases[] = {
        {"greeting", [&](TScriptedPeer& p) { trickle(p, "220"); }},
        {"HELO reply", [&](TScriptedPeer& p) { trickle(p.Send("220 ready\r\n").ExpectLine(), "250"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer;
        c.Script(peer);
        TNMSMTP smtp;
        smtp.Host = "127.0.0.1";
        smtp.Port = peer.Port();
        smtp.TimeOut = 300;
        smtp.UserID = "tester";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FailureOf([&] { smtp.Connect(); }), "Socket readln aborted");
        // The script trickles for 4 s; the reply and the QUIT's each get 300 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        EXPECT_FALSE(smtp.Connected);
    }
}

// A reply is capped in all, not only per line: continuation lines beyond the cap end
// the dialogue with a text that says so.
TEST_F(Dialogue, AReplyLongerThanTheCapFails)
{
    const std::string line = "250-" + std::string(1020, 'c') + "\r\n";
    const size_t count = TNMSMTP::MaxReplyBytes / line.size() + 2;
    std::string reply;
    for (size_t i = 0; i < count; ++i)
        reply += line;
    TServerScript script;
    script.Rset = reply + "250 done\r\n";
    ConnectTo(script);
    Smtp.TimeOut = 5000;
    Message();
    EXPECT_EQ(FailureOf([&] { Smtp.SendMail(); }), "The server's reply is longer than 1048576 bytes");
}

// A server that stops reading after 354 ends the send after TimeOut without progress.
TEST_F(Dialogue, AStalledUploadEnds)
{
    Peer.Send("220 ready\r\n");
    for (const char* reply : {"250 hi\r\n", "250 reset\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"})
        Peer.ExpectLine().Send(reply);
    Peer.Pause(20000);
    Prepare();
    Smtp.Connect();
    Smtp.PostMessage.FromAddress = "me@here";
    Smtp.PostMessage.ToAddress.Add("you@there");
    for (int i = 0; i < 500000; ++i)   // 32 MB, more than the sockets' buffers hold
        Smtp.PostMessage.Body.Add(std::string(62, 'b'));
    bool succeeded = false;
    Smtp.OnSuccess = [&](TObject*) { succeeded = true; };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf([&] { Smtp.SendMail(); }), "Socket send timed out: the server took no data for 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000)) << "long before the peer woke";
    EXPECT_FALSE(succeeded);
    EXPECT_LT(Smtp.BytesSent, Smtp.BytesTotal);
}

}  // namespace
