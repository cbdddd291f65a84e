#include "NMsmtp.h"

#include "codec/EncodedWords.h"
#include "codec/HeaderFolding.h"
#include "codec/MimeParams.h"
#include "codec/NMS_Stream.h"
#include "codec/QuotedPrintable.h"
#include "rtl/Exceptions.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

const char* const CRLF = "\r\n";

// One generator for the whole process, never seeded: every run draws the same
// boundaries in the same order.
uint32_t RandSeed = 0;

int Random(uint32_t Range)
{
    RandSeed = RandSeed * 134775813u + 1u;
    return static_cast<int>((uint64_t(RandSeed) * Range) >> 32);
}

std::string NewBoundary()
{
    std::string result = "====================54535";
    for (int i = 0; i < 6; ++i)
        result += static_cast<char>('a' + Random(25));
    return result + "====";
}

const char* ContentTypeOf(TSubType SubType)
{
    switch (SubType) {
    case mtEnriched: return "Content-Type: text/enriched; charset=";
    case mtSgml: return "Content-Type: text/sgml; charset=";
    case mtTabSeperated: return "Content-Type: text/tab-separated-values; charset=";
    case mtHtml: return "Content-Type: text/html; charset=";
    case mtPlain: break;
    }
    return "Content-Type: text/plain; charset=";
}

// The entry with everything up to its last "\" or ":" (or "/") removed.
std::string BareFileName(const std::string& Entry)
{
    size_t cut = Entry.find_last_of("\\:/");
    return cut == std::string::npos ? Entry : Entry.substr(cut + 1);
}

// A CR or LF in a value that reaches a command or a header line would let it
// smuggle in commands or header lines of its own; a NUL would cut the line there.
void CheckCharacters(const std::string& Name, const std::string& Value)
{
    if (Value.find_first_of("\r\n") != std::string::npos)
        throw Exception("Invalid line break in " + Name);
    if (Value.find('\0') != std::string::npos)
        throw Exception("Invalid NUL character in " + Name);
}

// An envelope address must not end its command's brackets or add parameters:
// "<", ">" and blanks are refused unless they stand in a quoted local part.
bool IsEnvelopeAddress(const std::string& Address)
{
    bool quoted = false;
    for (size_t i = 0; i < Address.size(); ++i) {
        const char c = Address[i];
        if (quoted && c == '\\')
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (!quoted && (c == '<' || c == '>' || c == ' ' || c == '\t'))
            return false;
    }
    return !quoted;
}

// A line that carries a reply code: three digits, then the line's end, a blank or "-".
bool IsCodedLine(const std::string& Line)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (Line.size() < 3 || !digit(Line[0]) || !digit(Line[1]) || !digit(Line[2]))
        return false;
    return Line.size() == 3 || Line[3] == ' ' || Line[3] == '-' || Line[3] == '\r' || Line[3] == '\n';
}

// A continuation line begins with a blank or has "-" as its fourth character.
// An empty line (the server closed) or a shorter one ends the reply.
bool Continues(const std::string& Line)
{
    return !Line.empty() && (Line[0] == ' ' || (Line.size() >= 4 && Line[3] == '-'));
}

// The failure for a line that no SMTP server sends: quotes its start, without the line end.
Exception NotAnSmtpServer(const std::string& Line)
{
    std::string shown = Line.substr(0, std::min(Line.find_first_of("\r\n"), size_t{80}));
    return Exception("The server did not answer as an SMTP server: \"" + shown + "\"");
}

// The message text as it goes on the wire: the SMTP transparency rule puts one
// more "." before each line that begins with "." in the attachment parts.
// The body lines were already protected when they were written, so the server
// stores them as the user wrote them. Reads straight out of the composed
// stream; nothing is copied beyond the caller's chunk.
class TTransparentStream : public TStream {
public:
    TTransparentStream(TMemoryStream& Source, int64_t From)
        : FData(Source.Memory()), FSize(Source.Size())
    {
        for (int64_t at = From; at < FSize;) {
            const void* dot = std::memchr(FData + at, '.', static_cast<size_t>(FSize - at));
            if (!dot)
                break;
            int64_t found = static_cast<const char*>(dot) - FData;
            if (found == From || FData[found - 1] == '\n')
                FDots.push_back(found);
            at = found + 1;
        }
    }

    int64_t Read(void* Buffer, int64_t Count) override
    {
        char* out = static_cast<char*>(Buffer);
        int64_t total = 0;
        while (total < Count && FPosition < Size64()) {
            if (FNext < FDots.size() && DotAt(FNext) == FPosition) {
                out[total++] = '.';
                ++FNext;
                ++FPosition;
                continue;
            }
            int64_t source = FPosition - static_cast<int64_t>(FNext);
            int64_t runEnd = FNext < FDots.size() ? FDots[FNext] : FSize;
            int64_t n = std::min(runEnd - source, Count - total);
            std::memcpy(out + total, FData + source, static_cast<size_t>(n));
            total += n;
            FPosition += n;
        }
        return total;
    }

    int64_t Write(const void*, int64_t) override { return 0; }

    int64_t Seek(int64_t Offset, uint16_t Origin) override
    {
        int64_t target = Origin == soFromBeginning ? Offset
                       : Origin == soFromCurrent   ? FPosition + Offset
                                                   : Size64() + Offset;
        FPosition = std::clamp<int64_t>(target, 0, Size64());
        // The first added dot at or after the new position.
        size_t lo = 0, hi = FDots.size();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (DotAt(mid) < FPosition)
                lo = mid + 1;
            else
                hi = mid;
        }
        FNext = lo;
        return FPosition;
    }

private:
    int64_t Size64() const { return FSize + static_cast<int64_t>(FDots.size()); }
    // Position on the wire of added dot I: its line's offset plus the dots before it.
    int64_t DotAt(size_t I) const { return FDots[I] + static_cast<int64_t>(I); }

    const char* FData;
    int64_t FSize;
    std::vector<int64_t> FDots;   // offsets of the lines that get one more "."
    int64_t FPosition = 0;
    size_t FNext = 0;
};

// Clears the busy flag however the guarded block ends.
class TBusyGuard {
public:
    TBusyGuard(bool& Flag, bool Release) : FFlag(Flag), FRelease(Release) { FFlag = true; }
    ~TBusyGuard()
    {
        if (FRelease)
            FFlag = false;
    }

private:
    bool& FFlag;
    bool FRelease;
};

const char* const ClosedByServer = "Connection closed by the server";

// Commands of a pipelined group go out in writes of at most this size, each a
// whole number of lines (a single write is capped at 64 KiB).
const size_t GroupWriteSize = 16384;

bool HasEightBit(const char* Data, int64_t Size)
{
    for (int64_t i = 0; i < Size; ++i)
        if (static_cast<unsigned char>(Data[i]) >= 0x80)
            return true;
    return false;
}

}  // namespace

TNMSMTP::TNMSMTP()
{
    Port = 25;
}

TNMSMTP::~TNMSMTP() = default;

// --- Session ---

void TNMSMTP::Connect()
{
    {
        TBusyGuard guard(Busy, !Busy);
        CheckCharacters("UserID", UserID);
        CheckCharacters("LoginName", LoginName);
        if (Security == secHelo && !LoginName.empty())
            throw Exception("A login needs the EHLO dialogue: choose a connection security");
        Capabilities = {};
        Accepts8Bit = false;
        TPowersock::Connect();
        FHandshakeFailed = false;
        try {
            if (Security == secTLS)
                Secure();
            ReadReply();
            if (LastReply.empty())
                throw Exception(ClosedByServer);
            if (ReplyNumber >= 400)
                throw Exception(LastReply);
            if (Security == secHelo)
                Hello();
            else
                ExtendedHello();
        } catch (const EAbortError&) {
            // Stopped by the user (not by the time limit), who waits for no QUIT either.
            EndSession(FHandshakeFailed || !TimedOut);
            throw;
        } catch (...) {
            EndSession(FHandshakeFailed);
            throw;
        }
    }
    if (OnConnect)
        OnConnect(this);
}

// Closes the session after a failed connect: with QUIT, whose failure then takes the place of
// the first one, or without when there is no session left to say it in.
void TNMSMTP::EndSession(bool WithoutQuit)
{
    if (WithoutQuit)
        TPowersock::Disconnect();
    else
        Disconnect();
}

void TNMSMTP::Hello()
{
    for (int attempts = 0;; ++attempts) {
        std::string reply = Exchange("HELO " + UserID);
        if (reply.empty())
            throw Exception(ClosedByServer);
        if (ReplyNumber < 300)
            return;
        if (attempts > 0 || !OnAuthenticationFailed)
            throw Exception("Authentication failed");
        bool handled = false;
        OnAuthenticationFailed(handled);
        if (!handled)
            throw Exception("Authentication failed");
        CheckCharacters("UserID", UserID);
    }
}

// EHLO, then STARTTLS and EHLO again when asked for; then the login when
// there is one. A login thus always runs over TLS unless the account chose
// "none" (secNone) for a relay it trusts. Only a plain session without login
// may fall back to HELO when EHLO is refused: anything else would go on with
// less than the account asked for.
void TNMSMTP::ExtendedHello()
{
    if (!Ehlo()) {
        if (Security != secNone || !LoginName.empty())
            throw Exception(LastReply);
        Hello();
        return;
    }
    if (Security == secStartTLS) {
        // Without STARTTLS nothing more is said in plain text: no fallback.
        if (!Capabilities.Has("STARTTLS"))
            throw Exception("The server does not offer STARTTLS");
        Exchange("STARTTLS");
        if (LastReply.empty())
            throw Exception(ClosedByServer);
        if (ReplyNumber >= 300)
            throw Exception(LastReply);
        Secure();
        // What the server announced before TLS is forgotten (RFC 3207).
        if (!Ehlo())
            throw Exception(LastReply);
    }
    if (!LoginName.empty())
        Login();
}

void TNMSMTP::Secure()
{
    FHandshakeFailed = true;
    StartTLS();
    FHandshakeFailed = false;
}

// False when the server refuses EHLO as a command it does not know (5xx).
bool TNMSMTP::Ehlo()
{
    Capabilities = {};
    Accepts8Bit = false;
    Exchange("EHLO " + UserID);
    if (LastReply.empty())
        throw Exception(ClosedByServer);
    if (ReplyNumber >= 500)
        return false;
    if (ReplyNumber >= 300)
        throw Exception(LastReply);
    Capabilities = TCapabilities::Parse(Reply.Lines);
    Accepts8Bit = Capabilities.Has("8BITMIME");
    return true;
}

// The password leaves only inside AUTH messages, which no status, reply
// trace or error text repeats: the status names the mechanism and "****".
void TNMSMTP::Login()
{
    const std::vector<std::string> offered = Capabilities.AuthMechanisms();
    if (offered.empty())
        throw Exception("The server does not offer a login (no AUTH)");
    const std::string mechanism = ChooseMechanism(offered, Mechanism);
    if (mechanism.empty()) {
        std::string list;
        for (const std::string& name : offered)
            list += " " + name;
        throw Exception((Mechanism.empty() ? std::string("The server offers no login method Quillpost knows:")
                                           : "The server does not offer the login method " + Mechanism + "; it offers:")
                        + list);
    }
    TSaslClient sasl(mechanism, LoginName, Password);
    std::string command = "AUTH " + mechanism;
    std::string pending;   // the first message, when it could not go with AUTH
    if (sasl.ClientFirst()) {
        std::string first = sasl.Step("");
        if (first.empty())
            first = "=";
        // An initial message goes with AUTH when the line stays within 512 octets.
        if (command.size() + 1 + first.size() + 2 <= 512)
            command += " " + first;
        else
            pending = first;
    }
    ReportStatus(4, command == "AUTH " + mechanism ? command : "AUTH " + mechanism + " ****");
    Writeln(command);
    // Each round is one challenge; a few are all any of the mechanisms needs.
    for (int round = 0; round < 8; ++round) {
        ReadReply();
        if (LastReply.empty())
            throw Exception(ClosedByServer);
        if (ReplyNumber >= 200 && ReplyNumber < 300)
            return;
        if (ReplyNumber != 334)
            throw ELoginError(LastReply);
        std::string answer;
        if (!pending.empty()) {
            answer.swap(pending);
        } else {
            const std::string challenge = LastReply.size() > 4 ? LastReply.substr(4) : "";
            try {
                answer = sasl.Step(challenge.substr(0, challenge.find_first_of("\r\n")));
            } catch (const Exception&) {
                Writeln("*");   // cancels the exchange, so the session stays in step
                ReadReply();
                throw;
            }
        }
        ReportStatus(4, "****");
        Writeln(answer);
    }
    throw ELoginError(LastReply);
}

std::string TNMSMTP::Exchange(const std::string& Command, bool SkipStrayLines)
{
    TTimeLimit limit(*this);   // the command and its whole reply
    ReportStatus(8, "Transaction");
    ReplyNumber = 0;
    Writeln(Command);
    ReadReply(SkipStrayLines);
    return LastReply;
}

void TNMSMTP::ReadReply(bool SkipStrayLines)
{
    // One limit for the whole reply: a server that trickles continuation lines cannot
    // keep the dialogue waiting by restarting it with each line.
    TTimeLimit limit(*this);
    Reply = {};
    FReplyBytes = 0;
    std::string line = ReadReplyLine(SkipStrayLines);
    Reply.Code = line.empty() ? int16_t{0} : ReplyCodeOf(line);
    ReplyNumber = Reply.Code;
    ReadReplyContinuation(line);
    LastReply = line;
}

void TNMSMTP::ReadReplyContinuation(std::string& Line)
{
    while (Continues(Line))
        Line = ReadReplyLine(false);
}

std::string TNMSMTP::ReadReplyLine(bool SkipStrayLines)
{
    for (;;) {
        std::string line;
        try {
            line = ReadLn();
        } catch (const ERangeError&) {
            if (!SkipStrayLines)
                throw;
            continue;   // the rest of the long line comes next, and is passed over too
        }
        if (line.empty())
            return line;
        ReportStatus(1, line);
        const bool first = Reply.Lines.empty();
        if (IsCodedLine(line) || (!first && line[0] == ' ')) {
            FReplyBytes += line.size();
            if (FReplyBytes > MaxReplyBytes)
                throw Exception("The server's reply is longer than " + std::to_string(MaxReplyBytes) + " bytes");
            Reply.Lines.push_back(line);
            return line;
        }
        if (!(SkipStrayLines && first))
            throw NotAnSmtpServer(line);
    }
}

void TNMSMTP::Disconnect()
{
    Canceled = false;
    std::string reply;
    try {
        reply = Exchange("QUIT");
    } catch (...) {
        TPowersock::Disconnect();
        throw;
    }
    TPowersock::Disconnect();
    if (ReplyNumber >= 340)
        throw Exception(reply);
}

void TNMSMTP::Abort()
{
    TPowersock::Abort();
}

void TNMSMTP::Command(const std::string& Text, int RefusedFrom)
{
    std::string reply = Exchange(Text);
    if (reply.empty())
        throw Exception(ClosedByServer);
    if (ReplyNumber >= RefusedFrom)
        throw Exception(reply);
}

void TNMSMTP::SendMail()
{
    if (Busy)
        return;
    {
        TBusyGuard guard(Busy, true);
        ComposeMessage();
        CheckConnection();
        if (CheckRecord())
            ComposeHeader();   // the handler filled in the record: the header names it too
        CheckLineBreaks();
        CheckAddresses();
        TTransparentStream wire(BodyStream, FAttachmentsStart);
        const std::string mailFrom = Security == secHelo ? "MAIL FROM:<" + PostMessage.FromAddress + ">"
                                                         : MailFromCommand(wire.Size());
        if (OnSendStart)
            OnSendStart(this);
        if (Security != secHelo && Capabilities.Has("PIPELINING")) {
            SendPipelined(mailFrom);
        } else {
            Command("RSET", 400);
            Command(mailFrom, 400);
            int accepted = 0;
            std::string firstRefusal;
            SendRecipients(PostMessage.ToAddress, accepted, firstRefusal);
            SendRecipients(PostMessage.ToCarbonCopy, accepted, firstRefusal);
            SendRecipients(PostMessage.ToBlindCarbonCopy, accepted, firstRefusal);
            CheckRecipientsAccepted(accepted, firstRefusal);
            Command("DATA", 400);
        }
        WriteHeaderBlock();
        SendStream(wire);
        // Nothing is asked during the upload, so lines that came meanwhile and are no reply
        // are passed over: they must not turn a message the server accepts into a failure.
        std::string reply = Exchange(".", true);
        if (reply.empty())
            throw Exception(ClosedByServer);
        if (ReplyNumber >= 400) {
            if (OnFailure)
                OnFailure(this);
            throw Exception(reply);
        }
        if (ClearParams)
            ClearMessageLists();
    }
    if (OnSuccess)
        OnSuccess(this);
}

// MAIL FROM with the parameters the message needs and the server announced.
// A message over the server's SIZE limit, or a non-ASCII address the server
// cannot take, fails here, before anything of the transaction is sent.
std::string TNMSMTP::MailFromCommand(int64_t BodySize)
{
    const std::string header = FinalHeader.Text() + CRLF + CRLF;
    const int64_t size = static_cast<int64_t>(header.size()) + BodySize;
    const int64_t limit = Capabilities.SizeLimit();
    if (limit > 0 && size > limit)
        throw Exception("The message is " + std::to_string(size) + " bytes; the server accepts at most "
                        + std::to_string(limit) + " bytes");
    std::string command = "MAIL FROM:<" + PostMessage.FromAddress + ">";
    if (Capabilities.Has("SIZE"))
        command += " SIZE=" + std::to_string(size);
    if (Accepts8Bit && (HasEightBit(header.data(), static_cast<int64_t>(header.size()))
                        || HasEightBit(BodyStream.Memory(), FAttachmentsStart)))
        command += " BODY=8BITMIME";
    std::vector<std::string> addresses = {PostMessage.FromAddress};
    for (const TStringList* list : {&PostMessage.ToAddress, &PostMessage.ToCarbonCopy, &PostMessage.ToBlindCarbonCopy})
        for (const std::string& entry : list->Lines()) {
            addresses.emplace_back();
            ExtractAddress(entry, addresses.back());
        }
    for (const std::string& address : addresses)
        if (!IsAscii(address)) {
            if (!Capabilities.Has("SMTPUTF8"))
                throw Exception("The server does not accept non-ASCII addresses (no SMTPUTF8): " + address);
            return command + " SMTPUTF8";
        }
    return command;
}

// RSET, MAIL FROM, every RCPT TO and DATA go out as one group; the replies are
// read in order and fire the events the one-by-one dialogue fires. Every reply
// of the group is read before the outcome is decided, so the session stays in
// step whatever was refused.
void TNMSMTP::SendPipelined(const std::string& MailFrom)
{
    std::vector<std::string> commands = {"RSET", MailFrom};
    std::vector<std::string> entries;   // the recipient entry of each RCPT TO
    for (const TStringList* list : {&PostMessage.ToAddress, &PostMessage.ToCarbonCopy, &PostMessage.ToBlindCarbonCopy})
        for (const std::string& entry : list->Lines()) {
            std::string address;
            ExtractAddress(entry, address);
            if (address.empty())
                continue;
            commands.push_back("RCPT TO:<" + address + ">");
            entries.push_back(entry);
        }
    commands.push_back("DATA");
    std::string group;
    for (const std::string& command : commands) {
        if (!group.empty() && group.size() + command.size() + 2 > GroupWriteSize) {
            Write(group);
            group.clear();
        }
        group += command + CRLF;
    }
    Write(group);

    std::string refusal;   // of RSET or MAIL FROM: stops the transaction
    int accepted = 0;
    std::string firstRefusal;
    for (size_t i = 0; i + 1 < commands.size(); ++i) {
        ReadReply();
        if (i >= 2) {
            RecipientReply(entries[i - 2], accepted, firstRefusal);
            continue;
        }
        if (LastReply.empty())
            throw Exception(ClosedByServer);
        if (ReplyNumber >= 400 && refusal.empty())
            refusal = LastReply;
    }
    ReadReply();   // to DATA
    if (LastReply.empty())
        throw Exception(ClosedByServer);
    const std::string dataReply = LastReply;
    const bool dataOpen = ReplyNumber >= 300 && ReplyNumber < 400;
    if (dataOpen && (!refusal.empty() || accepted == 0)) {
        // The server took DATA with nobody to deliver to: an empty message ends it.
        Writeln(".");
        ReadReply();
    }
    if (!refusal.empty())
        throw Exception(refusal);
    CheckRecipientsAccepted(accepted, firstRefusal);
    if (!dataOpen)
        throw Exception(dataReply);
}

// The record needs a sender and at least one recipient; the handler gets one chance.
// True when the handler was asked.
bool TNMSMTP::CheckRecord()
{
    auto complete = [this] {
        return !PostMessage.FromAddress.empty()
            && PostMessage.ToAddress.Count() + PostMessage.ToCarbonCopy.Count()
                   + PostMessage.ToBlindCarbonCopy.Count() > 0;
    };
    bool asked = false;
    while (!complete()) {
        if (asked || !OnHeaderIncomplete)
            throw Exception("Incomplete Header");
        asked = true;
        bool handled = false;
        OnHeaderIncomplete(handled, PostMessage.FromAddress.empty() ? 1 : 2);
        if (!handled)
            throw Exception("Incomplete Header");
    }
    return asked;
}

void TNMSMTP::CheckLineBreaks() const
{
    const TPostMessage& m = PostMessage;
    const std::pair<const char*, const std::string*> values[] = {
        {"FromAddress", &m.FromAddress}, {"FromName", &m.FromName}, {"Subject", &m.Subject},
        {"LocalProgram", &m.LocalProgram}, {"ReplyTo", &m.ReplyTo}, {"Date", &m.Date},
        {"MessageID", &m.MessageID}, {"Charset", &Charset}};
    for (const auto& [name, value] : values)
        CheckCharacters(name, *value);
    const std::pair<const char*, const TStringList*> lists[] = {
        {"ToAddress", &m.ToAddress}, {"ToCarbonCopy", &m.ToCarbonCopy},
        {"ToBlindCarbonCopy", &m.ToBlindCarbonCopy}, {"Attachments", &m.Attachments}};
    for (const auto& [name, list] : lists)
        for (const std::string& entry : list->Lines())
            CheckCharacters(name, entry);
}

// Before the first command: the sender and every recipient address as the
// envelope will carry them.
void TNMSMTP::CheckAddresses() const
{
    const TPostMessage& m = PostMessage;
    if (!IsEnvelopeAddress(m.FromAddress))
        throw Exception("Invalid address in FromAddress: " + m.FromAddress);
    const std::pair<const char*, const TStringList*> lists[] = {
        {"ToAddress", &m.ToAddress}, {"ToCarbonCopy", &m.ToCarbonCopy}, {"ToBlindCarbonCopy", &m.ToBlindCarbonCopy}};
    for (const auto& [name, list] : lists)
        for (const std::string& entry : list->Lines()) {
            std::string address;
            ExtractAddress(entry, address);
            if (!IsEnvelopeAddress(address))
                throw Exception(std::string("Invalid address in ") + name + ": " + address);
        }
}

void TNMSMTP::SendRecipients(const TStringList& List, int& Accepted, std::string& FirstRefusal)
{
    for (int i = 0; i < List.Count(); ++i) {
        const std::string entry = List[i];   // a handler may change the list
        std::string address;
        ExtractAddress(entry, address);
        if (address.empty())
            continue;
        Exchange("RCPT TO:<" + address + ">");
        RecipientReply(entry, Accepted, FirstRefusal);
    }
}

// In pieces, so that a header block of any size goes out whole (one write takes at most 64 KiB).
void TNMSMTP::WriteHeaderBlock()
{
    constexpr size_t piece = 16384;
    const std::string block = FinalHeader.Text() + CRLF + CRLF;
    for (size_t at = 0; at < block.size(); at += piece)
        Write(block.substr(at, piece));
}

// The reply to RCPT TO just read: counted when accepted, else kept when it is
// the first refusal, and reported.
void TNMSMTP::RecipientReply(const std::string& Entry, int& Accepted, std::string& FirstRefusal)
{
    if (LastReply.empty())
        throw Exception(ClosedByServer);
    if (ReplyNumber <= 300) {
        ++Accepted;
        return;
    }
    if (FirstRefusal.empty())
        FirstRefusal = LastReply;
    if (OnRecipientNotFound)
        OnRecipientNotFound(Entry);
}

// With every recipient refused the server would only refuse DATA too, in words
// that hide why: the first refusal says it.
void TNMSMTP::CheckRecipientsAccepted(int Accepted, const std::string& FirstRefusal)
{
    if (Accepted == 0 && !FirstRefusal.empty())
        throw Exception(FirstRefusal);
}

void TNMSMTP::ClearMessageLists()
{
    PostMessage.ToAddress.Clear();
    PostMessage.ToCarbonCopy.Clear();
    PostMessage.ToBlindCarbonCopy.Clear();
    PostMessage.Attachments.Clear();
}

// --- Message writer ---

namespace {

// The largest message text SendStream can send.
constexpr int64_t MaxMessageText = 2147483647;
constexpr size_t MaxLine = 998;
constexpr int MaxBoundaryDraws = 1000;

std::string Trimmed(const std::string& Text)
{
    const size_t first = Text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return Text.substr(first, Text.find_last_not_of(" \t") - first + 1);
}

// A name and an address as "name<address>"; a name that has to be quoted or
// encoded is written without its outer blanks and with one blank before "<".
std::string MailboxText(const std::string& Name, const std::string& Rest, const std::string& Charset)
{
    const std::string phrase = PhraseOf(Name, Charset);
    if (phrase == Name)
        return Name + Rest;
    return PhraseOf(Trimmed(Name), Charset) + " " + Rest;
}

// A recipient entry as it goes into the header: its display name (the text
// before "<") quoted or encoded where needed, the rest as it is.
std::string HeaderEntry(const std::string& Entry, const std::string& Charset)
{
    const size_t angle = Entry.find('<');
    if (angle == std::string::npos || angle == 0)
        return Entry;
    return MailboxText(Entry.substr(0, angle), Entry.substr(angle), Charset);
}

std::vector<std::string> HeaderEntries(const TStringList& List, const std::string& Charset)
{
    std::vector<std::string> entries;
    for (const std::string& entry : List.Lines())
        entries.push_back(HeaderEntry(entry, Charset));
    return entries;
}

// Sets a field, folded at blanks when its line is longer than 998 octets.
void SetFoldedField(TExStringList& Header, const std::string& Name, const std::string& Value)
{
    const std::string folded = FoldedAtBlanks(Name + ": " + Value);
    // A fold right after the colon is taken back: SetField writes "Name: " itself, and
    // cutting the line there would leave the fold's LF without its CR.
    const size_t colonEnd = Name.size() + 1;
    const bool foldedAtColon = folded.compare(colonEnd, 2, "\r\n") == 0;
    Header.SetField(Name, folded.substr(colonEnd + (foldedAtColon ? 3 : 1)));
}

// The lines of the body entries: a CR, LF or CR LF inside an entry ends a line.
template <typename Visit>
void ForEachBodyLine(const TStringList& Body, Visit&& visit)
{
    for (const std::string& entry : Body.Lines()) {
        size_t start = 0;
        for (;;) {
            const size_t stop = entry.find_first_of("\r\n", start);
            const size_t end = stop == std::string::npos ? entry.size() : stop;
            visit(std::string_view(entry).substr(start, end - start));
            if (stop == std::string::npos)
                break;
            start = stop + (entry.compare(stop, 2, CRLF) == 0 ? 2 : 1);
        }
    }
}

// A line of the message text with its leading "." doubled (SMTP transparency).
void AppendWireLine(std::string& Text, std::string_view Line)
{
    if (!Line.empty() && Line[0] == '.')
        Text += '.';
    Text.append(Line);
    Text += CRLF;
}

// The file name in a uuencoded part's "begin" line: printable ASCII only.
std::string UUName(const std::string& Name)
{
    std::string result = Name;
    for (char& c : result)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '_';
    return result;
}

// Bytes the encoder writes for Size bytes: lines of 45 bytes, each with its CR LF
// (uuencode adds a length character to each line and the closing "`" line).
int64_t EncodedSize(int64_t Size, UUMethods Method)
{
    const int64_t full = Size / 45, rest = Size % 45;
    const int64_t lead = Method == uuCode ? 1 : 0;
    int64_t total = full * (lead + 60 + 2);
    if (rest > 0)
        total += lead + (rest + 2) / 3 * 4 + 2;
    return total + (Method == uuCode ? 3 : 0);
}

} // namespace

void TNMSMTP::ComposeMessage()
{
    const TPostMessage& m = PostMessage;
    const bool multipart = m.Attachments.Count() > 0;
    const std::string text = BodyText();
    if (multipart)
        DrawBoundary(text);
    ComposeHeader();

    BodyStream.Clear();
    if (multipart) {
        std::string opening = "--" + Boundary + CRLF + "Content-Type: text/plain; charset=" + FTextCharset + CRLF;
        if (!FTextEncoding.empty())
            opening += "Content-Transfer-Encoding: " + FTextEncoding + CRLF;
        opening += CRLF;
        BodyStream.WriteBuffer(opening.data(), static_cast<int64_t>(opening.size()));
    }
    BodyStream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    FAttachmentsStart = BodyStream.Position();
    if (multipart) {
        for (int index = 1; index <= m.Attachments.Count(); ++index)
            WriteAttachmentPart(index);
        std::string closing = "--" + Boundary + "--" + CRLF;
        BodyStream.WriteBuffer(closing.data(), static_cast<int64_t>(closing.size()));
    }
}

// The header lines from the record, the boundary and the text part's labels.
void TNMSMTP::ComposeHeader()
{
    const TPostMessage& m = PostMessage;
    FinalHeader.Clear();
    FinalHeader.Add("From: " + MailboxText(m.FromName, "<" + m.FromAddress + ">", Charset));
    if (m.ToAddress.Count() > 0)
        FinalHeader.Add(AddressListLine("To", HeaderEntries(m.ToAddress, Charset)));
    if (m.ToCarbonCopy.Count() > 0)
        FinalHeader.Add(AddressListLine("CC", HeaderEntries(m.ToCarbonCopy, Charset)));
    SetFoldedField(FinalHeader, "Subject", UnstructuredValue(m.Subject, Charset));
    SetFoldedField(FinalHeader, "X-Mailer", UnstructuredValue(m.LocalProgram, Charset));
    if (!m.ReplyTo.empty())
        FinalHeader.SetField("Reply-To", HeaderEntry(m.ReplyTo, Charset));
    if (!m.Date.empty())
        SetFoldedField(FinalHeader, "Date", UnstructuredValue(m.Date, Charset));
    if (!m.MessageID.empty())
        FinalHeader.SetField("Message-ID", m.MessageID);
    FinalHeader.Add("Mime-Version: 1.0");
    if (m.Attachments.Count() > 0) {
        FinalHeader.Add("Content-Type: multipart/mixed; boundary=\"" + Boundary + "\"");
    } else {
        FinalHeader.Add(ContentTypeOf(SubType) + FTextCharset);
        if (!FTextEncoding.empty())
            FinalHeader.Add("Content-Transfer-Encoding: " + FTextEncoding);
    }
}

// The text part as it goes on the wire, every line protected by the SMTP
// transparency rule. 7-bit text with lines of at most 998 octets goes as it is,
// labelled with Charset. 8-bit text is labelled by CharsetOf and goes as 8bit when
// the server accepts that and no line is too long; a too long line or 8-bit text
// the server does not accept goes quoted-printable.
std::string TNMSMTP::BodyText()
{
    bool eightBit = false, utf8 = true, tooLong = false;
    ForEachBodyLine(PostMessage.Body, [&](std::string_view line) {
        if (!IsSevenBit(line)) {
            eightBit = true;
            utf8 = utf8 && IsUtf8(line);
        }
        tooLong = tooLong || line.size() > MaxLine;
    });
    FTextCharset = !eightBit ? Charset : utf8 ? std::string("utf-8") : CharsetOf("\x80", Charset);
    FTextEncoding = !eightBit && !tooLong ? "" : Accepts8Bit && !tooLong ? "8bit" : "quoted-printable";

    std::string text;
    const bool quoted = FTextEncoding == "quoted-printable";
    ForEachBodyLine(PostMessage.Body, [&](std::string_view line) {
        if (!quoted) {
            AppendWireLine(text, line);
            return;
        }
        for (const std::string& piece : QuotedPrintableLines(line))
            AppendWireLine(text, piece);
    });
    return text;
}

// Draws a new boundary for every multipart message, and draws again while the
// text part or a file name holds it: a line of the text must never end the part.
void TNMSMTP::DrawBoundary(const std::string& Text)
{
    auto occurs = [&](const std::string& boundary) {
        if (Text.find(boundary) != std::string::npos)
            return true;
        for (const std::string& entry : PostMessage.Attachments.Lines())
            if (BareFileName(entry).find(boundary) != std::string::npos)
                return true;
        return false;
    };
    for (int draws = 0; draws < MaxBoundaryDraws; ++draws) {
        Boundary = NewBoundary();
        if (!occurs(Boundary))
            return;
    }
    throw Exception("No boundary found that the message text does not contain");
}

void TNMSMTP::WriteAttachmentPart(int Index)
{
    const std::string entry = PostMessage.Attachments[Index - 1];
    const std::string name = BareFileName(entry);
    const bool uu = EncodeType == uuCode;

    // Released in reverse order: buffered stream, file, encoder.
    TNMUUProcessor encoder;
    encoder.Method = EncodeType;
    std::unique_ptr<TFileStream> file;
    try {
        file = std::make_unique<TFileStream>(entry);
    } catch (const EFOpenError&) {
        if (OnAttachmentNotFound)
            OnAttachmentNotFound(entry);
        throw;
    }
    const std::string header = "--" + Boundary + CRLF
        + "Content-Type: application/octet-stream" + FileNameParameter("name", name, false, Charset) + CRLF
        + "Content-Transfer-Encoding: " + (uu ? "x-uuencode" : "base64") + CRLF
        + "Content-Disposition: attachment" + FileNameParameter("filename", name, true, Charset) + CRLF + CRLF
        + (uu ? "begin 644 " + UUName(name) + CRLF : "");
    const std::string trailer = uu ? std::string("end") + CRLF : "";

    // Refused from its size, before a byte of it is read: the message text,
    // the closing boundary line included, must fit what SendStream can send.
    const int64_t size = file->Size();
    const int64_t fixed = BodyStream.Size() + static_cast<int64_t>(header.size() + trailer.size() + Boundary.size()) + 6;
    if (fixed + EncodedSize(size, EncodeType) > MaxMessageText) {
        int64_t limit = std::max<int64_t>(0, (MaxMessageText - fixed - 3) / (uu ? 63 : 62) * 45);
        while (fixed + EncodedSize(limit + 1, EncodeType) <= MaxMessageText)
            ++limit;   // at most one line's worth of steps
        throw Exception("Attachment too large to send: " + entry + " has " + std::to_string(size)
                        + " bytes, the limit is " + std::to_string(limit) + " bytes");
    }
    BodyStream.WriteBuffer(header.data(), static_cast<int64_t>(header.size()));

    // The encoder writes straight behind the part's header lines, through the
    // buffered stream: a temporary copy of the encoded file would double the
    // memory the message takes and the time spent filling it.
    {
        TS_BufferStream buffered(&BodyStream);
        encoder.SourceStream = file.get();
        encoder.TargetStream = &buffered;
        if (OnEncodeStart)
            OnEncodeStart(entry);
        encoder.Encode();   // leaves every byte flushed into BodyStream and BodyStream at 0
    }
    BodyStream.Seek(0, soFromEnd);
    // A file that shrank while it was read (a rotated log) must not go out cut short.
    const int64_t read = file->Position();
    if (read != size)
        throw Exception("Attachment changed while it was read: " + entry + " (" + std::to_string(read) + " of "
                        + std::to_string(size) + " bytes)");
    BodyStream.WriteBuffer(trailer.data(), static_cast<int64_t>(trailer.size()));
    if (OnEncodeEnd)
        OnEncodeEnd(entry);
}

void TNMSMTP::ExtractAddress(const std::string& Text, std::string& Address) const
{
    if (Text.find('<') != std::string::npos)
        Address = NthField(NthField(Text, '<', 2), '>', 1);
    else if (Text.find(':') != std::string::npos)
        Address = NthField(Text, ':', 2);
    else
        Address = Text;
}
