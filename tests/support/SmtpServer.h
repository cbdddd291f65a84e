// A scripted SMTP server on 127.0.0.1 for the dialogue, window and quillpost-send tests.
//
// It greets, answers each command by what the script says for it, keeps the lines of
// the message text out of the way, and logs every command line (without its CR LF):
//
//     TSmtpScript Script;
//     Script.Replies["MAIL"] = {"553 bad sender\r\n"};
//     Script.Refuse("gone@there", "550 no such user\r\n");
//     TSmtpServer Server(Script);
//     Smtp.Port = Server.Port();
//     ...
//     EXPECT_EQ(Server.Commands(), (Lines{"HELO tester", ...}));
//
// The server runs on a TScriptedPeer (Peer() gives it, for Received() and the waits).
#pragma once

#include "ScriptedPeer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct TSmtpScript {
    using Lines = std::vector<std::string>;

    std::string Greeting = "220 ready\r\n";
    // Replies by the whole command line first, then by its verb (its first word; "." is
    // the end of the message text). A key with several replies gives one per command, the
    // last one repeating. EHLO has no reply unless a test gives its capabilities.
    std::map<std::string, Lines> Replies = {
        {"HELO", {"250 hello\r\n"}},       {"RSET", {"250 reset\r\n"}},   {"MAIL", {"250 sender ok\r\n"}},
        {"RCPT", {"250 recipient ok\r\n"}}, {"DATA", {"354 go ahead\r\n"}}, {".", {"250 queued\r\n"}},
        {"QUIT", {"221 bye\r\n"}}};
    std::string Otherwise = "500 unknown\r\n";   // a command the script has no reply for
    std::map<std::string, std::string> RcptRefused;   // address -> reply to its RCPT TO
    // Holds every reply from RSET on until DATA arrives, then sends them all: a client that
    // waits for a reply inside a pipelined group never gets one.
    bool HoldUntilData = false;

    TSmtpScript& Reply(const std::string& Key, std::string Text);
    TSmtpScript& Refuse(const std::string& Address, std::string Text);
};

class TSmtpServer {
public:
    using Lines = std::vector<std::string>;

    // Serves Script on every connection; a key's list of replies runs on across connections.
    explicit TSmtpServer(const TSmtpScript& Script = {}, TScriptedPeer::TLoopback Address = TScriptedPeer::Ipv4);

    uint16_t Port() const { return FPeer.Port(); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
    TScriptedPeer& Peer() { return FPeer; }
    const TScriptedPeer& Peer() const { return FPeer; }
    Lines Commands() const;   // every command line so far, all connections

private:
    struct TLog;
    class TDialogue;
    std::shared_ptr<TLog> FLog;   // shared with the peer's thread, which answers
    TScriptedPeer FPeer;
};
