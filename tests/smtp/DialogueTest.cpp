// The SMTP dialogue against a scripted server on 127.0.0.1.
#include "SmtpTestSupport.h"
#include "MessageOf.h"
#include "SmtpSession.h"

#include "rtl/Exceptions.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Each test gets a fresh fixture: one optional server, one TComposer, a temporary folder and an
// event log. Serve and ConnectTo work on these shared members. The RefusedGreeting, RefusedHelo,
// IncompleteHeader, QuitReply and other table tests instead build a local server and component for
// each case, so no state carries over between cases.
class Dialogue : public testing::Test {
protected:
    // Starts a server with Script and aims the component at it.
    void Serve(const TSmtpScript& Script = {})
    {
        // Assigning a new server destroys the one the fixture held before, so Server->Port()
        // always names the server that was started last.
        Server = std::make_unique<TSmtpServer>(Script);
        // Aim points the component at the local server's port. Other tests pass a third argument
        // as the time limit. Tests that leave it out rely on the default, which the messages below
        // put at 300 ms.
        Aim(Smtp, Server->Port());
    }
    // The greeting and the HELO exchange happen here, before the test body runs. A script that
    // refuses either one makes Connect throw inside the helper.
    void ConnectTo(const TSmtpScript& Script = {})
    {
        Serve(Script);
        Smtp.Connect();
    }
    // FillMessage gives the message sender me@here and the single recipient you@there, as the
    // FullSession command list shows.
    void Message() { FillMessage(Smtp.PostMessage); }
    // After this, each event the component fires is added to Events as a line such as "Connect" or
    // "RecipientNotFound <entry>". The entry is the recipient entry as it was written.
    void Watch() { Record.Watch(Smtp); }

    std::unique_ptr<TSmtpServer> Server;
    TComposer Smtp;
    TempDir Folder;
    TEventRecord Record;
    // This reference is bound to Record.Events during construction. Members are initialized in
    // declaration order, so Record must stay declared above Events.
    Lines& Events = Record.Events;
};

// These are the lines the server records for one FillMessage send followed by Disconnect. The list
// holds the terminating "." but none of the lines of the message text.
const Lines FullSession = {"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>", "DATA", ".", "QUIT"};

// Every byte the server receives, in order: commands, header block, body with the
// transparency rule applied to the attachment lines, end of data, QUIT.
TEST_F(Dialogue, ExactBytesOfASession)
{
    // The fixed seed makes the 14 bytes the same on every run, so the encoded line's leading dot,
    // checked below, is reproducible.
    const std::string file = MakeFile(Folder, "fourteen.bin", RandomBytes(14, 3));   // uuencodes to a line beginning with "."
    ConnectTo();
    Smtp.EncodeType = uuCode;
    Smtp.PostMessage.FromName = "Me";
    Smtp.PostMessage.FromAddress = "me@here";
    Smtp.PostMessage.ToAddress.Add("You <you@there>");
    Smtp.PostMessage.ToCarbonCopy.Add("mailto:cc@there");
    // The Bcc recipient gets a RCPT TO command but no header line. The CC entry keeps "mailto:" in
    // its header but loses it in its RCPT TO.
    Smtp.PostMessage.ToBlindCarbonCopy.Add("Hidden <bcc@there>");
    Smtp.PostMessage.Subject = "Report";
    // The lines "." and ".y" start with a dot. The check at the end of the test expects the
    // composer to double them once, while it builds BodyStream.
    for (const char* line : {".", "x", ".y"})
        Smtp.PostMessage.Body.Add(line);
    Smtp.PostMessage.Attachments.Add(file);
    Smtp.SendMail();
    Smtp.Disconnect();
    ASSERT_TRUE(Server->Peer().WaitForFinished(1, 1000));

    // BodyStream holds the message text as composed, with the body dots already doubled. The
    // uuencoded attachment line is not doubled in it; that line gains its extra dot only on the
    // wire.
    std::string body = Smtp.BodyStream.ToString();
    const std::string begin = "\r\n\r\nbegin 644 fourteen.bin\r\n";
    // The search starts at "Content-Disposition" so that the match is the attachment part's own
    // blank line and begin line. Encoded is the offset of the first encoded line.
    size_t encoded = body.find(begin, body.find("Content-Disposition")) + begin.size();
    // If the seed ever stopped producing a leading dot, inserting one at this offset would build a
    // wrong expectation. The ASSERT stops the test here instead.
    ASSERT_EQ(body[encoded], '.');
    std::string wireBody = body;
    // This is the one byte the transparency rule adds at send time. The expected wire text is the
    // composed body plus this dot.
    wireBody.insert(encoded, ".");
    // The expected bytes show three things. The From header joins name and address with no space.
    // There is no Bcc header. The composed body follows the header block and goes out unchanged
    // apart from the inserted dot.
    EXPECT_EQ(Server->Peer().Received(),
              "HELO tester\r\nRSET\r\nMAIL FROM:<me@here>\r\nRCPT TO:<you@there>\r\nRCPT TO:<cc@there>\r\n"
              "RCPT TO:<bcc@there>\r\nDATA\r\n"
              "From: Me<me@here>\r\nTo: You <you@there>\r\nCC: mailto:cc@there\r\nSubject: Report\r\n"
              "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + Smtp.Boundary + "\"\r\n\r\n\r\n"
              + wireBody + ".\r\nQUIT\r\n");
    EXPECT_NE(body.find("\r\n\r\n..\r\nx\r\n..y\r\n"), std::string::npos) << "body lines doubled once, when composed";
    // BytesTotal equals the size of wireBody. So progress counts the body after the added dot, and
    // leaves out the commands and the header block.
    EXPECT_EQ(Smtp.BytesTotal, static_cast<int32_t>(wireBody.size())) << "progress counts the bytes on the wire";
    EXPECT_EQ(Smtp.BytesSent, Smtp.BytesTotal);
}

TEST_F(Dialogue, MultiLineGreetingAndHeloReplyAreConsumed)
{
    TSmtpScript script;
    // The third greeting line starts with a space rather than a code. The test expects the client
    // to read past it and on to the "220 last" line, instead of stopping there.
    script.Greeting = "220-first\r\n220-second\r\n 220 indented\r\n220 last\r\n";
    script.Reply("HELO", "250-hello\r\n250-SIZE 1000\r\n250 HELP\r\n");
    Watch();
    ConnectTo(script);
    Message();
    Smtp.SendMail();
    Smtp.Disconnect();
    EXPECT_EQ(Server->Commands(), FullSession);
    // The message text goes out as one piece, so PacketSent fires only once.
    EXPECT_EQ(Events, (Lines{"Connect", "SendStart", "PacketSent", "Success"}));
}

TEST_F(Dialogue, RefusedGreetingSendsQuitAndNoHelo)
{
    // Each case pairs a refusing greeting with the exception text expected from Connect. That text
    // is the reply's last line, with its own line ending, so the "\n"-only case keeps "\n".
    const struct {
        const char* Greeting;
        const char* Failure;
    } cases[] = {
        {"421 busy\r\n", "421 busy\r\n"},
        {"421-busy\r\n421 try later\r\n", "421 try later\r\n"},
        {"554 no\n", "554 no\n"},
    };
    for (const auto& c : cases) {
        TSmtpScript script;
        script.Greeting = c.Greeting;
        TSmtpServer server(script);
        TNMSMTP smtp;
        Aim(smtp, server.Port());
        bool connected = false;
        smtp.OnConnect = [&](TObject*) { connected = true; };
        EXPECT_EQ(MessageOf<Exception>([&] { smtp.Connect(); }), c.Failure);
        // Waiting for the peer to finish makes sure the QUIT has arrived before Commands is read.
        EXPECT_TRUE(server.Peer().WaitForFinished(1, 1000));
        // A refused greeting is answered with QUIT alone, and HELO is never sent.
        EXPECT_EQ(server.Commands(), Lines{"QUIT"}) << c.Greeting;
        EXPECT_FALSE(smtp.Connected);
        EXPECT_FALSE(smtp.Busy);
        EXPECT_FALSE(connected);
    }
}

TEST_F(Dialogue, RefusedHelo)
{
    // HELO is retried only when OnAuthenticationFailed sets handled. The retry uses the UserID the
    // handler wrote, "second". In these cases the handler is asked at most once. A second refusal
    // ends Connect with "Authentication failed" and a QUIT.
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
        TSmtpScript script;
        script.Replies["HELO"] = c.Replies;
        TSmtpServer server(script);
        TNMSMTP smtp;
        Aim(smtp, server.Port());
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
        // MessageOf is used only for the failing cases. The accepting case calls Connect directly,
        // so any exception it throws fails the test through gtest.
        std::string failure = c.Failure[0] ? MessageOf<Exception>([&] { smtp.Connect(); }) : "";
        if (!c.Failure[0])
            smtp.Connect();
        EXPECT_EQ(failure, c.Failure);
        EXPECT_EQ(calls, c.Calls);
        EXPECT_EQ(connects, c.Failure[0] ? 0 : 1);
        EXPECT_EQ(server.Commands(), c.Commands);
        EXPECT_EQ(smtp.Connected, !c.Failure[0]);
    }
}

TEST_F(Dialogue, IncompleteHeader)
{
    // In these cases the handler's hiType is 1 when the sender is missing and 2 when only the
    // recipients are. The handler is not asked again once it has answered.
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
        TSmtpServer server;
        TComposer smtp;
        Aim(smtp, server.Port());
        smtp.Connect();
        if (c.From)
            smtp.PostMessage.FromAddress = "me@here";
        std::vector<int> types;
        if (c.Handler)
            smtp.OnHeaderIncomplete = [&](bool& handled, int hiType) {
                EXPECT_FALSE(handled);
                types.push_back(hiType);
                // Repair is empty in the "no handler" row, but that row never installs the
                // handler, so the empty function is never called.
                c.Repair(smtp, handled);
            };
        int starts = 0;
        smtp.OnSendStart = [&](TObject*) { ++starts; };
        std::string failure = MessageOf<Exception>([&] { smtp.SendMail(); });
        EXPECT_EQ(types, c.Types);
        if (c.Failure[0]) {
            EXPECT_EQ(failure, c.Failure);
            // A header found incomplete stops the send before RSET and before OnSendStart. The
            // server has seen only the HELO from Connect.
            EXPECT_EQ(server.Commands(), Lines{"HELO tester"});
            EXPECT_EQ(starts, 0);
        } else {
            EXPECT_EQ(failure, NothingRaised);
            EXPECT_EQ(server.Commands(), (Lines{"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<late@there>",
                                         "DATA", "."}));
            // FieldIndex returns a negative value when there is no "To" field. The ASSERT keeps
            // the indexing on the next line from using that value.
            ASSERT_GE(smtp.FinalHeader.FieldIndex("To"), 0);
            EXPECT_EQ(smtp.FinalHeader[smtp.FinalHeader.FieldIndex("To")], "To: late@there")
                << "the header names the recipient the handler gave";
        }
        // Busy is released whether SendMail returns or throws.
        EXPECT_FALSE(smtp.Busy);
    }
}

TEST_F(Dialogue, RefusedRecipientsFireTheEventAndTheSendGoesOn)
{
    TSmtpScript script;
    // In this script a 550 or 301 reply fires RecipientNotFound and a 300 reply does not. Because
    // a@x is accepted, the send carries on to DATA despite the refusals.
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
    EXPECT_EQ(Server->Commands(), (Lines{"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<a@x>", "RCPT TO:<c@x>",
                                 "RCPT TO:<d@x>", "RCPT TO:<e@x>", "DATA", "."}));
    // No body, so no piece of it to report.
    EXPECT_EQ(Events, (Lines{"Connect", "SendStart", "RecipientNotFound Copy <c@x>", "RecipientNotFound mailto:d@x",
                             "Success"}));
}

TEST_F(Dialogue, RefusalsThatFailTheSend)
{
    // Each row changes one reply in the script. Each row expects SendMail to throw that reply's
    // last line, after exactly the commands listed.
    const struct {
        const char* Name;
        std::function<void(TSmtpScript&)> Change;
        const char* Failure;
        Lines Commands;
        Lines Events;
    } cases[] = {
        {"RSET refused", [](TSmtpScript& s) { s.Reply("RSET", "421 closing\r\n"); }, "421 closing\r\n",
         {"HELO tester", "RSET"}, {"SendStart"}},
        {"MAIL FROM refused", [](TSmtpScript& s) { s.Reply("MAIL", "553 bad sender\r\n"); }, "553 bad sender\r\n",
         {"HELO tester", "RSET", "MAIL FROM:<me@here>"}, {"SendStart"}},
        {"every recipient refused: no DATA, the refusal says why",
         [](TSmtpScript& s) {
             // The DATA refusal is scripted but never reached: with every recipient refused, DATA
             // is not sent. The exception carries the RCPT refusal instead.
             s.RcptRefused["you@there"] = "550 unknown\r\n";
             s.Reply("DATA", "554 no valid recipients\r\n");
         },
         "550 unknown\r\n", {"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>"},
         {"SendStart", "RecipientNotFound you@there"}},
        {"end of data refused", [](TSmtpScript& s) { s.Reply(".", "552 too big\r\n"); }, "552 too big\r\n",
         {"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<you@there>", "DATA", "."},
         {"SendStart", "PacketSent", "Failure"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSmtpScript script;
        c.Change(script);
        TSmtpServer server(script);
        // The fixture's Smtp is reused across rows. Each row aims it at that row's own server, and
        // the Disconnect at the end of the pass frees it for the next Connect.
        Aim(Smtp, server.Port());
        Smtp.Connect();
        // A failed send leaves the recipient lists as they are. Without this reset, Message would
        // add a second recipient on every pass and the count check below would fail.
        Smtp.PostMessage = TPostMessage();
        Message();
        // Events is cleared after Connect, so the rows' expected event lists start at SendStart.
        Events.clear();
        Watch();
        EXPECT_EQ(MessageOf<Exception>([&] { Smtp.SendMail(); }), c.Failure);
        EXPECT_EQ(server.Commands(), c.Commands);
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
        TSmtpScript script;
        script.Reply("QUIT", reply);
        TSmtpServer server(script);
        TNMSMTP smtp;
        Aim(smtp, server.Port());
        smtp.Connect();
        EXPECT_EQ(MessageOf<Exception>([&] { smtp.Disconnect(); }), refused ? reply : NothingRaised);
        EXPECT_FALSE(smtp.Connected) << "the socket is closed in every case";
    }
}

TEST_F(Dialogue, BusyTurnsANestedSendIntoNothing)
{
    ConnectTo();
    Message();
    int starts = 0;
    // The nested SendMail calls here and in OnPacketSent run while Busy is set. They return
    // without sending, so the server records a single session.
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
    EXPECT_EQ(Server->Commands(), FullSession);
}

// A Connect run from a handler inside SendMail leaves the send's guard in place.
TEST_F(Dialogue, ConnectFromOnConnectionRequiredKeepsBusy)
{
    Serve();
    Message();
    int asked = 0;
    // SendMail finds no connection and asks this handler. The Connect inside it runs under the
    // send's Busy guard and leaves Busy set. Setting handled lets the outer send go on over the
    // new session.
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
    EXPECT_EQ(Server->Commands(), FullSession);
}

TEST_F(Dialogue, ClearParams)
{
    const std::string file = MakeFile(Folder, "a.txt", "a");
    // ClearParams true empties the three recipient lists and the attachments after a successful
    // send. In both passes Body, Subject and FromAddress stay as they were.
    for (bool clear : {true, false}) {
        TSmtpServer server;
        TNMSMTP smtp;
        Aim(smtp, server.Port());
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
    // Both encoding events come before SendStart, so the attachment is encoded before RSET is
    // sent. Even at 200000 bytes, the text goes out as one PacketSent.
    const std::string file = MakeFile(Folder, "data.bin", RandomBytes(200000, 5));
    TSmtpScript script;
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
    // The missing file is found before any command after HELO. SendStart never fires, and the only
    // command added is the QUIT from Disconnect.
    EXPECT_EQ(MessageOf<Exception>([&] { Smtp.SendMail(); }), "Cannot open file " + missing);
    Smtp.Disconnect();
    EXPECT_EQ(Server->Commands(), (Lines{"HELO tester", "QUIT"}));
    EXPECT_EQ(Events, (Lines{"Connect", "AttachmentNotFound " + missing}));
}

TEST_F(Dialogue, LineBreaksInValuesSendNothing)
{
    // Each row puts a CR or LF into one field. SendMail must throw "Invalid line break in"
    // followed by the field name, before any command is sent.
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
    // One session serves every row. Each row resets the message, so only that row's bad field is
    // present.
    for (const auto& c : cases) {
        Smtp.PostMessage = TPostMessage();
        Message();
        c.Spoil(Smtp.PostMessage);
        EXPECT_EQ(MessageOf<Exception>([&] { Smtp.SendMail(); }), std::string("Invalid line break in ") + c.Name);
    }
    Smtp.PostMessage = TPostMessage();
    Message();
    // Charset belongs to the component rather than the message, and it is checked by the same
    // rule.
    Smtp.Charset = "us-ascii\r\nX-Evil: 1";
    EXPECT_EQ(MessageOf<Exception>([&] { Smtp.SendMail(); }), "Invalid line break in Charset");
    Smtp.Disconnect();
    EXPECT_EQ(Server->Commands(), (Lines{"HELO tester", "QUIT"}));
    EXPECT_EQ(Events, Lines{"Connect"});
}

TEST_F(Dialogue, LineBreakInUserIdConnectsNowhere)
{
    Serve();
    Smtp.UserID = "me\r\nMAIL FROM:<x@y>";
    EXPECT_EQ(MessageOf<Exception>([&] { Smtp.Connect(); }), "Invalid line break in UserID");
    // UserID is checked before the socket opens, so the server records no connection at all.
    EXPECT_EQ(Server->Peer().Connections(), 0);
    EXPECT_FALSE(Smtp.Busy);
}

// A server that closes, resets or stops answering ends the operation with a
// failure, never with a success, and within the time limit.
TEST_F(Dialogue, ServerThatClosesOrFallsSilent)
{
    // FailsInConnect marks the rows where the peer gives up before HELO is answered. In those rows
    // Connect throws and SendMail never runs.
    const struct {
        const char* Name;
        std::function<void(TScriptedPeer&)> Script;
        bool FailsInConnect;
        const char* Failure;
    } cases[] = {
        {"closes before the HELO reply", [](TScriptedPeer& p) { p.Send("220 ready\r\n").ExpectLine().Close(); }, true, "Connection closed by the server"},
        {"closes inside a multi-line greeting", [](TScriptedPeer& p) { p.Send("220-wait\r\n").Close(); }, true, "Connection closed by the server"},
        {"closes inside a multi-line HELO reply",
         [](TScriptedPeer& p) { p.Send("220 ready\r\n").ExpectLine().Send("250-hi\r\n").Close(); }, true, "Connection closed by the server"},
        {"silent after the greeting", [](TScriptedPeer& p) { p.Send("220 ready\r\n").ExpectLine(); }, true, "Socket readln aborted"},
        {"closes after MAIL FROM",
         [](TScriptedPeer& p) {
             p.Send("220 ready\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine().Close();
         },
         false, "Connection closed by the server"},
        {"resets after RCPT TO",
         [](TScriptedPeer& p) {
             p.Send("220 ready\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine()
                 .Send("250 ok\r\n").ExpectLine().Reset();
         },
         false, "10054:Connection reset by peer"},
        {"silent after the data",
         [](TScriptedPeer& p) {
             p.Send("220 ready\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine()
                 .Send("250 ok\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine().Send("354 go\r\n")
                 .ExpectUntil("\r\n.\r\n");
         },
         false, "Socket readln aborted"},
        {"closes instead of answering the end of data",
         [](TScriptedPeer& p) {
             p.Send("220 ready\r\n").ExpectLine().Send("250 hi\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine()
                 .Send("250 ok\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine().Send("354 go\r\n")
                 .ExpectUntil("\r\n.\r\n").Close();
         },
         false, "Connection closed by the server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedPeer peer;
        c.Script(peer);
        TNMSMTP smtp;
        // The third argument sets a 200 ms time limit. The silent rows fail with "Socket readln
        // aborted" after waiting that long, and the elapsed bound below is five such waits.
        Aim(smtp, peer.Port(), 200);
        smtp.PostMessage.FromAddress = "me@here";
        smtp.PostMessage.ToAddress.Add("you@there");
        smtp.PostMessage.Body.Add("text");
        bool succeeded = false;
        smtp.OnSuccess = [&](TObject*) { succeeded = true; };
        const auto start = std::chrono::steady_clock::now();
        // Connect and SendMail share one lambda, so the first exception ends both calls and
        // becomes the failure text.
        std::string failure = MessageOf<Exception>([&] {
            smtp.Connect();
            smtp.SendMail();
        });
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(failure, c.Failure);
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
    // With the component unconnected, any read attempt would throw, and nothing here catches it.
    // Each line below is either shorter than four characters or already a final line, so no
    // further line may be read.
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
        // The cast to ptrdiff_t gives the iterator arithmetic a signed offset. For example,
        // upTo(2, {"QUIT"}) yields HELO, RSET, QUIT.
        Lines commands(toData.begin(), toData.begin() + static_cast<std::ptrdiff_t>(count));
        commands.insert(commands.end(), tail.begin(), tail.end());
        return commands;
    };
    const struct {
        const char* Step;
        std::function<void(TSmtpScript&, const std::string&)> Set;
        const char* Accepting;
        const char* Refusing;
        Lines RefusedCommands;
        std::string RefusedFailure;   // empty: the refusal's last line
    } steps[] = {
        {"greeting", [](TSmtpScript& s, const std::string& r) { s.Greeting = r; }, "220", "421", {"QUIT"}, ""},
        {"HELO", [](TSmtpScript& s, const std::string& r) { s.Reply("HELO", r); }, "250", "550",
         upTo(1, {"QUIT"}), "Authentication failed"},
        {"RSET", [](TSmtpScript& s, const std::string& r) { s.Reply("RSET", r); }, "250", "421", upTo(2, {"QUIT"}), ""},
        {"MAIL FROM", [](TSmtpScript& s, const std::string& r) { s.Reply("MAIL", r); }, "250", "553", upTo(3, {"QUIT"}), ""},
        {"RCPT TO", [](TSmtpScript& s, const std::string& r) { s.RcptRefused["you@there"] = r; }, "250", "550",
         upTo(4, {"QUIT"}), ""},
        {"DATA", [](TSmtpScript& s, const std::string& r) { s.Reply("DATA", r); }, "354", "554", upTo(5, {"QUIT"}), ""},
        {"end of data", [](TSmtpScript& s, const std::string& r) { s.Reply(".", r); }, "250", "552",
         upTo(5, {".", "QUIT"}), ""},
        {"QUIT", [](TSmtpScript& s, const std::string& r) { s.Reply("QUIT", r); }, "221", "500", FullSession, ""},
    };
    for (const auto& step : steps) {
        for (int count : {2, 3}) {
            for (bool refused : {false, true}) {
                SCOPED_TRACE(std::string(step.Step) + (refused ? " refused in " : " accepted in ")
                             + std::to_string(count) + " lines");
                const std::string reply = MultiLine(refused ? step.Refusing : step.Accepting, count);
                TSmtpScript script;
                step.Set(script, reply);
                TSmtpServer server(script);
                TNMSMTP smtp;
                Aim(smtp, server.Port(), 1000);
                smtp.PostMessage.FromAddress = "me@here";
                smtp.PostMessage.ToAddress.Add("you@there");
                smtp.PostMessage.Body.Add("hello");
                std::string failure = MessageOf<Exception>([&] {
                    smtp.Connect();
                    smtp.SendMail();
                });
                // Failures after Connect leave the session open, so QUIT still has to be sent. Its
                // failure counts only when every earlier step passed, which is how the
                // refused-QUIT row gets its failure text.
                if (smtp.Connected) {
                    const std::string quit = MessageOf<Exception>([&] { smtp.Disconnect(); });
                    if (failure == NothingRaised)
                        failure = quit;
                }
                EXPECT_TRUE(server.Peer().WaitForFinished(1, 2000));
                if (!refused) {
                    EXPECT_EQ(failure, NothingRaised);
                    EXPECT_EQ(server.Commands(), FullSession);
                    // Accepted runs must end with the reply to QUIT as LastReply. That is "221
                    // last" when QUIT itself is the step under test, and the server's unscripted
                    // QUIT reply otherwise.
                    EXPECT_EQ(smtp.LastReply, std::string(step.Step) == "QUIT" ? "221 last\r\n" : "221 bye\r\n")
                        << "the last reply read is QUIT's own";
                } else {
                    EXPECT_EQ(failure, step.RefusedFailure.empty() ? std::string(step.Refusing) + " last\r\n"
                                                                   : step.RefusedFailure);
                    EXPECT_EQ(server.Commands(), step.RefusedCommands);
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
    TSmtpScript script;
    // The refusal spans three lines. All of them must be read before RCPT TO for the next
    // recipient, or every later reply would be read one step late.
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
    EXPECT_EQ(Server->Commands(), (Lines{"HELO tester", "RSET", "MAIL FROM:<me@here>", "RCPT TO:<bad@x>", "RCPT TO:<you@there>",
                                 "DATA", "."}));
    EXPECT_EQ(Events, (Lines{"Connect", "SendStart", "RecipientNotFound bad@x", "PacketSent", "Success"}));
    // LastReply is the reply to the end of data. The three-line refusal earlier did not leave
    // stray lines behind it.
    EXPECT_EQ(Smtp.LastReply, "250 queued\r\n");

    Events.clear();
    // The commands expected next hold only these two recipients, so the successful send above
    // emptied the recipient lists.
    Smtp.PostMessage.ToAddress.Add("bad@x");
    Smtp.PostMessage.ToCarbonCopy.Add("Worse <worse@x>");
    // With every recipient refused, the failure is the last line of the first refusal, not the
    // later 553.
    EXPECT_EQ(MessageOf<Exception>([&] { Smtp.SendMail(); }), "550 5.1.1 for typos or unnecessary spaces.\r\n");
    EXPECT_EQ(Events, (Lines{"SendStart", "RecipientNotFound bad@x", "RecipientNotFound Worse <worse@x>"}));
    const Lines commands = Server->Commands();
    // Only the tail is compared, because Commands also holds the earlier send. The tail ends at
    // the second RCPT TO, with no DATA after it.
    EXPECT_EQ(Lines(commands.end() - 4, commands.end()),
              (Lines{"RSET", "MAIL FROM:<me@here>", "RCPT TO:<bad@x>", "RCPT TO:<worse@x>"}));
    EXPECT_TRUE(Smtp.Connected);
}

// The lines of the last reply stay readable: the code of its first line, every line as sent.
TEST_F(Dialogue, TheLastReplysLinesAreKept)
{
    TSmtpScript script;
    script.Reply("HELO", "250-mail.example greets you\r\n250-SIZE 1000\r\n 8BITMIME\r\n250 HELP\r\n");
    ConnectTo(script);
    // Code comes from the first line. Lines keeps each line with its CRLF, including the
    // continuation that starts with a space. LastReply and ReplyNumber describe the final line.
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
    // The failure quotes the offending line without its line ending. In the 200-character row, the
    // quote is cut to 80 characters.
    const char* const notSmtp = "The server did not answer as an SMTP server: ";
    const struct {
        const char* Name;
        std::function<void(TSmtpScript&)> Change;
        std::string Failure;
    } cases[] = {
        {"POP3 greeting", [](TSmtpScript& s) { s.Greeting = "+OK POP3 server ready\r\n"; },
         std::string(notSmtp) + "\"+OK POP3 server ready\""},
        {"IMAP greeting", [](TSmtpScript& s) { s.Greeting = "* OK [CAPABILITY IMAP4rev1] ready\r\n"; },
         std::string(notSmtp) + "\"* OK [CAPABILITY IMAP4rev1] ready\""},
        {"greeting in two digits", [](TSmtpScript& s) { s.Greeting = "22 ready\r\n"; },
         std::string(notSmtp) + "\"22 ready\""},
        {"greeting in four digits", [](TSmtpScript& s) { s.Greeting = "2200 ready\r\n"; },
         std::string(notSmtp) + "\"2200 ready\""},
        {"greeting continued by an uncoded line",
         [](TSmtpScript& s) { s.Greeting = "220-ready\r\nhello there\r\n220 ok\r\n"; },
         std::string(notSmtp) + "\"hello there\""},
        {"HELO", [](TSmtpScript& s) { s.Reply("HELO", "-ERR unknown command\r\n"); },
         std::string(notSmtp) + "\"-ERR unknown command\""},
        {"RSET", [](TSmtpScript& s) { s.Reply("RSET", "OK\r\n"); }, std::string(notSmtp) + "\"OK\""},
        {"MAIL FROM", [](TSmtpScript& s) { s.Reply("MAIL", "ok sender\r\n"); }, std::string(notSmtp) + "\"ok sender\""},
        {"RCPT TO", [](TSmtpScript& s) { s.RcptRefused["you@there"] = "fine\r\n"; }, std::string(notSmtp) + "\"fine\""},
        {"DATA", [](TSmtpScript& s) { s.Reply("DATA", "go\r\n"); }, std::string(notSmtp) + "\"go\""},
        {"a long line is quoted in part", [](TSmtpScript& s) { s.Reply("RSET", std::string(200, 'x') + "\r\n"); },
         std::string(notSmtp) + "\"" + std::string(80, 'x') + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSmtpScript script;
        c.Change(script);
        // QUIT gets an explicit good reply, so the Disconnect after a failure ends the session
        // cleanly.
        script.Reply("QUIT", "221 bye\r\n");
        TSmtpServer server(script);
        TNMSMTP smtp;
        Aim(smtp, server.Port(), 1000);
        smtp.PostMessage.FromAddress = "me@here";
        smtp.PostMessage.ToAddress.Add("you@there");
        bool succeeded = false;
        smtp.OnSuccess = [&](TObject*) { succeeded = true; };
        EXPECT_EQ(MessageOf<Exception>([&] {
                      smtp.Connect();
                      smtp.SendMail();
                  }),
                  c.Failure);
        EXPECT_FALSE(succeeded);
        const Lines commands = server.Commands();
        // No row may send the end-of-data line, even the DATA row, whose reply "go" was never
        // accepted.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "."), 0) << "no message text was ended";
        // Rows that fail in the greeting have already closed the socket, so Disconnect runs only
        // while a session remains.
        if (smtp.Connected)
            smtp.Disconnect();
    }
}

// The time limit covers a whole reply: continuation lines that keep coming, each
// well within the limit, do not keep the dialogue waiting.
TEST_F(Dialogue, AWholeReplyArrivesWithinTheTimeLimit)
{
    // Forty continuation lines, 100 ms apart, keep the reply going for 4 s. No single gap comes
    // close to the time limit.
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
        Aim(smtp, peer.Port());
        const auto start = std::chrono::steady_clock::now();
        // The limit applies to the whole reply, so reading stops long before the script runs out.
        // The component is left disconnected.
        EXPECT_EQ(MessageOf<Exception>([&] { smtp.Connect(); }), "Socket readln aborted");
        // The script trickles for 4 s; the reply and the QUIT's each get 300 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        EXPECT_FALSE(smtp.Connected);
    }
}

// A reply is capped in all, not only per line: continuation lines beyond the cap end
// the dialogue with a text that says so.
TEST_F(Dialogue, AReplyLongerThanTheCapFails)
{
    // Each line is 1026 bytes: four of code and dash, 1020 of text, and two of CRLF. With a cap of
    // 1048576, count is 1022 + 2 = 1024, which makes 1050624 bytes before the final line.
    const std::string line = "250-" + std::string(1020, 'c') + "\r\n";
    const size_t count = TNMSMTP::MaxReplyBytes / line.size() + 2;
    std::string reply;
    for (size_t i = 0; i < count; ++i)
        reply += line;
    TSmtpScript script;
    script.Reply("RSET", reply + "250 done\r\n");
    ConnectTo(script);
    // A 5000 ms limit leaves time to read about a megabyte of reply, so the failure comes from the
    // cap and not from the time limit.
    Smtp.TimeOut = 5000;
    Message();
    EXPECT_EQ(MessageOf<Exception>([&] { Smtp.SendMail(); }), "The server's reply is longer than 1048576 bytes");
}

// A server that stops reading after 354 ends the send after TimeOut without progress.
TEST_F(Dialogue, AStalledUploadEnds)
{
    TScriptedPeer peer;
    // The peer answers HELO, RSET, MAIL FROM, RCPT TO and DATA, then sleeps for 20 s without
    // reading.
    peer.Send("220 ready\r\n");
    for (const char* reply : {"250 hi\r\n", "250 reset\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"})
        peer.ExpectLine().Send(reply);
    peer.Pause(20000);
    Aim(Smtp, peer.Port());
    Smtp.Connect();
    Smtp.PostMessage.FromAddress = "me@here";
    Smtp.PostMessage.ToAddress.Add("you@there");
    // Each line is 62 bytes plus CRLF, so 500000 of them make 32000000 bytes. That fills the
    // socket buffers, and the send blocks without making progress.
    for (int i = 0; i < 500000; ++i)   // 32 MB, more than the sockets' buffers hold
        Smtp.PostMessage.Body.Add(std::string(62, 'b'));
    bool succeeded = false;
    Smtp.OnSuccess = [&](TObject*) { succeeded = true; };
    const auto start = std::chrono::steady_clock::now();
    // The send gives up once no data has been taken for the time limit, which stays far below the
    // peer's pause.
    EXPECT_EQ(MessageOf<Exception>([&] { Smtp.SendMail(); }), "Socket send timed out: the server took no data for 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000)) << "long before the peer woke";
    EXPECT_FALSE(succeeded);
    // BytesSent stopping below BytesTotal shows the text was cut off partway through.
    EXPECT_LT(Smtp.BytesSent, Smtp.BytesTotal);
}

}  // namespace
