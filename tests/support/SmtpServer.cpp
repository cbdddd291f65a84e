/*
 * Answers the SMTP dialogue for a TScriptedPeer. The server gives the peer its greeting and then
 * one TDialogue as an Answer step, so every line the client sends passes through TDialogue on the
 * peer's thread. TDialogue logs each command into a TLog that it shares with the server through a
 * shared_ptr. It picks a reply by whole line first, then by refused RCPT address, then by verb,
 * and otherwise uses Otherwise. The lines of the message text are dropped until the lone dot.
 */
#include "SmtpServer.h"

#include <algorithm>
#include <mutex>

TSmtpScript& TSmtpScript::Reply(const std::string& Key, std::string Text)
{
    // This replaces the key's whole list, defaults included, with this one reply, which then
    // repeats for every command with that key.
    Replies[Key] = {std::move(Text)};
    return *this;
}

TSmtpScript& TSmtpScript::Refuse(const std::string& Address, std::string Text)
{
    RcptRefused[Address] = std::move(Text);
    return *this;
}

struct TSmtpServer::TLog {
    std::mutex Lock;
    Lines Commands;
};

// The dialogue the peer runs; on the peer's thread.
class TSmtpServer::TDialogue {
public:
    TDialogue(const TSmtpScript& Script, std::shared_ptr<TLog> Log) : FScript(Script), FLog(std::move(Log)) {}

    std::string operator()(const std::string& Line)
    {
        // After a 3xx reply to DATA, every line except ".\r\n" is message text: it is not logged
        // and gets no reply. The dot line falls through and is logged and answered as the command
        // ".".
        if (FInData) {
            if (Line != ".\r\n")
                return "";
            FInData = false;
        }
        // Drops the last two bytes, the CR LF, so "MAIL FROM:<a>\r\n" is logged as "MAIL
        // FROM:<a>".
        const std::string command = Line.substr(0, Line.size() - 2);
        {
            std::lock_guard guard(FLog->Lock);
            FLog->Commands.push_back(command);
        }
        // When there is no space, find gives npos and the whole command is the verb: "QUIT" stays
        // "QUIT".
        const std::string verb = command.substr(0, command.find(' '));
        std::string reply = ReplyTo(command, verb);
        if (verb == "DATA")
            FInData = reply[0] == '3';
        // The held replies pile up in order and nothing is sent now; the next DATA sends them all
        // ahead of its own reply.
        if (FScript.HoldUntilData && (verb == "RSET" || verb == "MAIL" || verb == "RCPT")) {
            FHeld += reply;
            return "";
        }
        if (verb == "DATA") {
            reply = FHeld + reply;
            FHeld.clear();
        }
        return reply;
    }

private:
    std::string ReplyTo(const std::string& Command, const std::string& Verb)
    {
        if (FScript.Replies.count(Command))
            return Next(Command);
        // The address lies between the 9 characters of "RCPT TO:<" and the first '>': "RCPT
        // TO:<gone@there>" gives "gone@there". A whole-line key was checked first, so it wins over
        // a refusal.
        if (Verb == "RCPT" && Command.rfind("RCPT TO:<", 0) == 0) {
            auto refused = FScript.RcptRefused.find(Command.substr(9, Command.find('>') - 9));
            if (refused != FScript.RcptRefused.end())
                return refused->second;
        }
        return FScript.Replies.count(Verb) ? Next(Verb) : FScript.Otherwise;
    }
    std::string Next(const std::string& Key)
    {
        const auto& replies = FScript.Replies.at(Key);
        // FUsed counts the uses of each key: the list {"a", "b"} gives a, then b, then b for every
        // later use.
        return replies.at(std::min(FUsed[Key]++, replies.size() - 1));
    }

    TSmtpScript FScript;
    std::shared_ptr<TLog> FLog;
    std::map<std::string, size_t> FUsed;
    bool FInData = false;
    std::string FHeld;
};

TSmtpServer::TSmtpServer(const TSmtpScript& Script, TScriptedPeer::TLoopback Address)
    : FLog(std::make_shared<TLog>()), FPeer(Address)
{
    FPeer.Send(Script.Greeting).Answer(TDialogue(Script, FLog));
}

TSmtpServer::Lines TSmtpServer::Commands() const
{
    // The peer's thread appends under this lock, so the log is copied while the lock is held.
    std::lock_guard guard(FLog->Lock);
    return FLog->Commands;
}
