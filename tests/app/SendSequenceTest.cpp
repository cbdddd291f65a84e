// The send sequence the window and quillpost-send share, run on a component against the
// scripted SMTP server: the host as written, closing after a failure, the password step.
#include "MessageOf.h"
#include "SmtpServer.h"
#include "app/SendSequence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// An SMTP server that takes every command except Refused (451) and answers QUIT with Quit.
// It offers AUTH PLAIN after EHLO and takes the one login bob / secret.
TSmtpScript Serving(const std::string& Refused = "", const std::string& Quit = "221 bye\r\n")
{
    const std::string goodLogin = "AGJvYgBzZWNyZXQ=";   // Base64 of NUL bob NUL secret
    TSmtpScript script;
    script.Replies = {{"EHLO", {"250-hello\r\n250 AUTH PLAIN\r\n"}}, {"AUTH PLAIN " + goodLogin, {"235 welcome\r\n"}},
                      {"AUTH", {"535 no\r\n"}}, {"DATA", {"354 go ahead\r\n"}}, {".", {"250 queued\r\n"}},
                      {"QUIT", {Quit}}};
    script.Otherwise = "250 OK\r\n";
    if (!Refused.empty())
        script.Reply(Refused, "451 try later\r\n");
    return script;
}

std::string Local(uint16_t Port)
{
    return "127.0.0.1:" + std::to_string(Port);
}

void Prepare(TNMSMTP& Smtp, const std::string& Host)
{
    SetComponentDefaults(Smtp);
    Smtp.Host = Host;
    Smtp.TimeOut = 5000;
    Smtp.UserID = "me";
    Smtp.PostMessage.FromAddress = "me@example.org";
}

TSendSequence OneRecipient()
{
    TSendSequence sequence;
    sequence.Fields = [] {
        TMessageFields fields;
        fields.To = {"you@example.org"};
        fields.Body = "hi";
        return fields;
    };
    return sequence;
}

// The failure the send ends with; "" when it sent.
std::string FailureOf(const TSendSequence& Sequence, TNMSMTP& Smtp)
{
    const std::string failure = MessageOf<std::exception>([&] { Sequence.Run(Smtp); });
    return failure == NothingRaised ? "" : failure;
}

bool Has(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

} // namespace

// The window's settings show the host as the user wrote it, whatever the connect made of it.
TEST(SendSequence, TheHostStaysAsWritten)
{
    TSmtpServer server(Serving());
    const uint16_t closed = TScriptedPeer::ClosedPort();
    struct Case {
        std::string written;
        std::optional<int> port;   // the sequence's own, winning over the written one
        std::string failure;
        int connectedPort;
    };
    const Case cases[] = {
        {Local(server.Port()), std::nullopt, "", server.Port()},
        {Local(closed), server.Port(), "", server.Port()},
        {Local(closed), std::nullopt, "Connection Failed", closed},
    };
    for (const auto& c : cases) {
        TNMSMTP smtp;
        Prepare(smtp, c.written);
        TSendSequence sequence = OneRecipient();
        sequence.Port = c.port;
        EXPECT_EQ(FailureOf(sequence, smtp), c.failure) << c.written;
        EXPECT_EQ(smtp.Host, c.written);
        EXPECT_EQ(smtp.Port, c.connectedPort) << c.written;
        EXPECT_FALSE(smtp.Connected) << c.written;
    }
    EXPECT_TRUE(server.Peer().WaitForFinished(2, 5000));
    EXPECT_EQ(server.Peer().Connections(), 2);
}

// A new account chosen while the connect runs its event loop is the one the component keeps.
TEST(SendSequence, AHostChangedDuringTheConnectIsKept)
{
    TSmtpServer server(Serving());
    TNMSMTP smtp;
    Prepare(smtp, Local(server.Port()));
    smtp.OnConnect = [&smtp](TObject*) { smtp.Host = "other.example.org:2525"; };
    EXPECT_EQ(FailureOf(OneRecipient(), smtp), "");
    EXPECT_EQ(smtp.Host, "other.example.org:2525");
}

// The fields are read once connected, split into addresses, and the message dated and given
// an id.
TEST(SendSequence, FillsTheMessageOnceConnected)
{
    TSmtpServer server(Serving());
    TNMSMTP smtp;
    Prepare(smtp, Local(server.Port()));
    TSendSequence sequence;
    int reads = 0;
    sequence.Fields = [&] {
        ++reads;
        EXPECT_TRUE(smtp.Connected) << "read before the connect";
        return TMessageFields{{"Ann <ann@example.org>, bob@example.org"}, {"cid@example.org; dan@example.org"},
                              {"eve@example.org"}, "Subject line", "Body line", {}, "Mon, 1 Jan 2024 10:00:00 +0000"};
    };
    EXPECT_EQ(FailureOf(sequence, smtp), "");
    EXPECT_EQ(reads, 1);
    ASSERT_TRUE(server.Peer().WaitForFinished(1, 5000));
    const std::string dialogue = server.Peer().Received();
    for (const char* line : {"RCPT TO:<ann@example.org>\r\n", "RCPT TO:<bob@example.org>\r\n", "RCPT TO:<cid@example.org>\r\n",
                             "RCPT TO:<dan@example.org>\r\n", "RCPT TO:<eve@example.org>\r\n",
                             "Subject: Subject line\r\n", "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n", "Message-ID: <",
                             "\r\nBody line\r\n"})
        EXPECT_TRUE(Has(dialogue, line)) << line << " missing in\n" << dialogue;
}

// Whatever ends the send after the connect, the session is ended with QUIT and the failure
// raised is the one that ended the send, not one of the QUIT.
TEST(SendSequence, AFailureAfterTheConnectClosesTheSession)
{
    struct Case {
        const char* name;
        std::string refused;   // the command the server refuses
        std::string quit;      // its answer to QUIT
        bool fieldsFail;
        std::string failure;
    };
    const Case cases[] = {
        {"MAIL refused", "MAIL", "221 bye\r\n", false, "451 try later\r\n"},
        {"DATA refused", "DATA", "221 bye\r\n", false, "451 try later\r\n"},
        {"MAIL and QUIT refused", "MAIL", "554 not you again\r\n", false, "451 try later\r\n"},
        {"fields unreadable", "", "221 bye\r\n", true, "the fields are gone"},
    };
    for (const auto& c : cases) {
        TSmtpServer server(Serving(c.refused, c.quit));
        TNMSMTP smtp;
        Prepare(smtp, Local(server.Port()));
        TSendSequence sequence = OneRecipient();
        if (c.fieldsFail)
            sequence.Fields = []() -> TMessageFields { throw Exception("the fields are gone"); };
        EXPECT_EQ(FailureOf(sequence, smtp), c.failure) << c.name;
        EXPECT_FALSE(smtp.Connected) << c.name;
        ASSERT_TRUE(server.Peer().WaitForFinished(1, 5000)) << c.name;
        const std::string dialogue = server.Peer().Received();
        EXPECT_TRUE(dialogue.size() >= 6 && dialogue.compare(dialogue.size() - 6, 6, "QUIT\r\n") == 0)
            << c.name << ": the session did not end with QUIT\n" << dialogue;
    }
}

// The password step: asked before the connect, asked again with the refusal, and no answer
// ends the send as canceled.
TEST(SendSequence, ThePasswordIsAskedForWhenTheLoginNeedsIt)
{
    struct Case {
        const char* name;
        std::string login;
        std::vector<std::optional<std::string>> answers;   // past the last: throw the refusal
        std::vector<std::string> asked;                     // "" for the first ask, else the refusal
        std::string failure;
        int connections;
    };
    const Case cases[] = {
        {"no login", "", {}, {}, "", 1},
        {"right at once", "bob", {"secret"}, {""}, "", 1},
        {"right at the second ask", "bob", {"wrong", "secret"}, {"", "535 no\r\n"}, "", 2},
        {"none given", "bob", {std::nullopt}, {""}, "Canceled", 0},
        {"none given after a refusal", "bob", {"wrong", std::nullopt}, {"", "535 no\r\n"}, "Canceled", 1},
        {"the caller cannot ask again", "bob", {"wrong"}, {"", "535 no\r\n"}, "535 no\r\n", 1},
    };
    for (const auto& c : cases) {
        TSmtpServer server(Serving());
        TNMSMTP smtp;
        Prepare(smtp, Local(server.Port()));
        smtp.Security = secNone;
        smtp.LoginName = c.login;
        TSendSequence sequence = OneRecipient();
        std::vector<std::string> asked;
        sequence.AskPassword = [&](const ELoginError* Refused) -> std::optional<std::string> {
            asked.push_back(Refused ? Refused->what() : "");
            if (asked.size() > c.answers.size())
                throw *Refused;
            return c.answers[asked.size() - 1];
        };
        EXPECT_EQ(FailureOf(sequence, smtp), c.failure) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
        EXPECT_FALSE(smtp.Connected) << c.name;
        EXPECT_TRUE(server.Peer().WaitForFinished(c.connections, 5000)) << c.name;
        EXPECT_EQ(server.Peer().Connections(), c.connections) << c.name;
        EXPECT_EQ(Has(server.Peer().Received(), "DATA\r\n"), c.failure.empty()) << c.name << "\n" << server.Peer().Received();
    }
}
