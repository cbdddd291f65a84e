// libFuzzer target: random message records through the message writer and the SMTP
// component to an accepting server in the same process; the bytes it received must hold:
// every line ends in CR LF (no bare CR or LF), no line over 998 octets, the data ends where
// the client ends it (every leading "." protected), the header block has only the writer's
// own fields, each once (no header line forged from a value), the subject and the text read
// back as given (non-ASCII included), and each attachment decodes back to its file's bytes.
// A record the component refuses must hold a line break or NUL in a value, or an envelope
// address with a bracket, blank or quote.
#include "FuzzPeer.h"
#include "FuzzSupport.h"
#include "WireDecode.h"
#include "smtp/NMsmtp.h"

#include <QCoreApplication>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

TFuzzPeer* Peer = nullptr;
std::string AttachmentDir;

struct TAttachment {
    std::string Path, Bytes;
};

struct TRecord {
    std::string FromName, FromAddress, Subject, LocalProgram, Date, ReplyTo;
    std::vector<std::string> To, Cc, Bcc, Body;
    std::vector<TAttachment> Attachments;
    int SubType = 0;
    std::string Charset;
};

bool HasBreakOrNul(const std::string& S)
{
    return S.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// Whether the record holds a value that no command or header line can carry: a line break
// or a NUL in a header value, an address or a file name.
bool RecordHasUnsendableValue(const TRecord& r)
{
    for (const std::string* s : {&r.FromName, &r.FromAddress, &r.Subject, &r.LocalProgram, &r.Date, &r.ReplyTo})
        if (HasBreakOrNul(*s))
            return true;
    for (const auto* list : {&r.To, &r.Cc, &r.Bcc})
        if (std::any_of(list->begin(), list->end(), HasBreakOrNul))
            return true;
    return std::any_of(r.Attachments.begin(), r.Attachments.end(), [](const TAttachment& a) { return HasBreakOrNul(a.Path); });
}

// A refusal must name a real fault of the record: a line break or NUL, or an envelope
// address holding a bracket, a blank or a quote (which may leave a quoted part open).
void CheckRefusal(const TRecord& r, const std::string& Text)
{
    if (Text.starts_with("Invalid line break in ") || Text.starts_with("Invalid NUL character in ")) {
        Check(RecordHasUnsendableValue(r), "refused without a line break or NUL", Text);
        return;
    }
    const std::string prefix = "Invalid address in ";
    Check(Text.starts_with(prefix), "record refused", Text);
    const size_t colon = Text.find(": ", prefix.size());
    Check(colon != std::string::npos, "refusal without the address", Text);
    const std::string address = Text.substr(colon + 2);
    Check(address.find_first_of("<> \t\"") != std::string::npos, "a plain address refused", address);
}

// An address as typed, or (usually) one without the characters an envelope refuses.
std::string Address(FuzzedDataProvider& In)
{
    std::string address = In.ConsumeRandomLengthString(100);
    if (In.ConsumeIntegralInRange(0, 3) != 0)
        std::erase_if(address, [](char c) { return c == '<' || c == '>' || c == ' ' || c == '\t' || c == '"'; });
    return address;
}

std::string FileName(FuzzedDataProvider& In)
{
    std::string name = In.ConsumeRandomLengthString(40);
    std::erase_if(name, [](char c) { return c == '/' || c == '\0'; });
    return name.empty() || name == "." || name == ".." ? std::string("a") : name;
}

TRecord MakeRecord(FuzzedDataProvider& In)
{
    TRecord r;
    r.FromName = In.ConsumeRandomLengthString(100);
    r.FromAddress = Address(In);
    r.Subject = In.ConsumeRandomLengthString(1500);
    r.LocalProgram = In.ConsumeRandomLengthString(100);
    r.Date = In.ConsumeRandomLengthString(100);
    r.ReplyTo = In.ConsumeRandomLengthString(100);
    for (auto* list : {&r.To, &r.Cc, &r.Bcc}) {
        const int count = In.ConsumeIntegralInRange(list == &r.To ? 1 : 0, 3);
        for (int i = 0; i < count; ++i)
            list->push_back(Address(In));
    }
    const int lines = In.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < lines; ++i)
        r.Body.push_back(In.ConsumeRandomLengthString(1500));
    const int files = In.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < files; ++i) {
        const std::string dir = AttachmentDir + "/" + std::to_string(i);
        std::filesystem::create_directories(dir);
        TAttachment a {dir + "/" + FileName(In), In.ConsumeRandomLengthString(3000)};
        std::ofstream(a.Path, std::ios::binary | std::ios::trunc) << a.Bytes;
        r.Attachments.push_back(a);
    }
    r.SubType = In.ConsumeIntegralInRange(0, 4);
    static const char* const charsets[] = {"us-ascii", "utf-8", "iso-8859-1"};
    r.Charset = charsets[In.ConsumeIntegralInRange(0, 2)];
    return r;
}

void Fill(TNMSMTP& Smtp, const TRecord& r)
{
    TPostMessage& m = Smtp.PostMessage;
    m.FromName = r.FromName;
    m.FromAddress = r.FromAddress.empty() ? std::string("x") : r.FromAddress;
    m.Subject = r.Subject;
    m.LocalProgram = r.LocalProgram;
    m.Date = r.Date;
    m.ReplyTo = r.ReplyTo;
    auto assign = [](TStringList& list, const std::vector<std::string>& entries) {
        list.Clear();
        for (const auto& e : entries)
            list.Add(e);
    };
    assign(m.ToAddress, r.To);
    assign(m.ToCarbonCopy, r.Cc);
    assign(m.ToBlindCarbonCopy, r.Bcc);
    assign(m.Body, r.Body);
    m.Attachments.Clear();
    for (const auto& a : r.Attachments)
        m.Attachments.Add(a.Path);
    Smtp.SubType = static_cast<TSubType>(r.SubType);
    Smtp.Charset = r.Charset;
}

// The text the user wrote, with every line end as CR LF.
std::string ExpectedText(const TRecord& r)
{
    std::string text;
    for (const auto& entry : r.Body) {
        for (size_t i = 0; i < entry.size(); ++i) {
            if (entry[i] == '\r' || entry[i] == '\n') {
                if (entry[i] == '\r' && i + 1 < entry.size() && entry[i + 1] == '\n')
                    ++i;
                text += "\r\n";
            } else {
                text += entry[i];
            }
        }
        text += "\r\n";
    }
    return text;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct TField {
    std::string Name, Value;   // the value unfolded, after the ":"
};

// Splits a header block (lines with CR LF) into fields; every line is a field or continues one.
std::vector<TField> ParseHeader(const std::string& Block, const std::vector<std::string>& Allowed)
{
    std::vector<TField> fields;
    size_t at = 0;
    while (at < Block.size()) {
        const size_t end = Block.find("\r\n", at);
        const std::string line = Block.substr(at, end - at);
        at = end + 2;
        if (line[0] == ' ' || line[0] == '\t') {
            Check(!fields.empty(), "header block begins with a continuation", line);
            fields.back().Value += line;
            continue;
        }
        const size_t colon = line.find(':');
        Check(colon != std::string::npos && colon > 0, "header line without a field name", line);
        const std::string name = line.substr(0, colon);
        Check(std::find(Allowed.begin(), Allowed.end(), Lower(name)) != Allowed.end(), "header field not the writer's", line);
        for (const auto& f : fields)
            Check(Lower(f.Name) != Lower(name), "header field twice", line);
        fields.push_back({name, line.substr(colon + 1)});
    }
    return fields;
}

const TField* FindField(const std::vector<TField>& Fields, const std::string& Name)
{
    for (const auto& f : Fields)
        if (Lower(f.Name) == Name)
            return &f;
    return nullptr;
}

// The value of a header field parameter (quoted or not), or nothing.
std::optional<std::string> Parameter(const std::string& Value, const std::string& Name)
{
    const std::string lower = Lower(Value);
    const size_t at = lower.find(Name + "=");
    if (at == std::string::npos)
        return std::nullopt;
    size_t start = at + Name.size() + 1;
    if (start < Value.size() && Value[start] == '"') {
        const size_t close = Value.find('"', start + 1);
        return close == std::string::npos ? std::nullopt : std::optional(Value.substr(start + 1, close - start - 1));
    }
    const size_t end = Value.find_first_of("; \t", start);
    return Value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct TPart {
    std::vector<TField> Fields;
    std::string Content;
};

// Header block and content of an entity (the content's line ends kept).
TPart SplitEntity(const std::string& Entity, const std::vector<std::string>& Allowed)
{
    const size_t blank = Entity.find("\r\n\r\n");
    Check(blank != std::string::npos, "entity without the blank line after its header", Entity);
    return {ParseHeader(Entity.substr(0, blank + 2), Allowed), Entity.substr(blank + 4)};
}

std::string DecodeContent(const TPart& Part)
{
    const TField* encoding = FindField(Part.Fields, "content-transfer-encoding");
    std::string name = encoding ? Lower(encoding->Value) : std::string();
    std::erase_if(name, [](char c) { return c == ' ' || c == '\t'; });
    std::optional<std::string> decoded;
    if (name.empty() || name == "7bit" || name == "8bit" || name == "binary")
        decoded = Part.Content;
    else if (name == "base64")
        decoded = DecodeBase64(Part.Content);
    else if (name == "quoted-printable")
        decoded = DecodeQuotedPrintable(Part.Content);
    Check(decoded.has_value(), "content does not decode", name);
    return *decoded;
}

void CheckWire(const TRecord& r, const std::string& Wire)
{
    for (size_t i = 0; i < Wire.size(); ++i) {
        if (Wire[i] == '\n')
            Check(i > 0 && Wire[i - 1] == '\r', "bare LF on the wire", Wire.substr(i > 60 ? i - 60 : 0, 120));
        if (Wire[i] == '\r')
            Check(i + 1 < Wire.size() && Wire[i + 1] == '\n', "bare CR on the wire", Wire.substr(i > 60 ? i - 60 : 0, 120));
    }
    const size_t dataCommand = Wire.find("\r\nDATA\r\n");
    Check(dataCommand != std::string::npos, "no DATA command", Wire);
    const std::string data = Wire.substr(dataCommand + 8);
    const size_t end = ("\r\n" + data).find("\r\n.\r\n");
    Check(end != std::string::npos && end >= 2, "the data has no end or an empty first line ends it", data);
    Check(data.substr(end + 3) == "QUIT\r\n", "the data ends before the client ended it", data.substr(end + 3, 200));
    Check(Peer->DataEnds == 1, "the server did not take one message");

    // Lines on the wire, then the message as the server stores it (one leading "." off).
    std::string message;
    for (size_t at = 0; at < end;) {
        const size_t lineEnd = data.find("\r\n", at);
        const std::string line = data.substr(at, lineEnd - at);
        Check(line.size() <= 998, "line over 998 octets", line);
        message += (line.starts_with(".") ? line.substr(1) : line) + "\r\n";
        at = lineEnd + 2;
    }

    static const std::vector<std::string> headerFields = {"from", "to", "cc", "subject", "x-mailer", "reply-to", "date",
        "mime-version", "content-type", "content-transfer-encoding", "message-id"};
    const TPart top = SplitEntity(message, headerFields);
    Check(FindField(top.Fields, "from") != nullptr, "no From field");
    Check((FindField(top.Fields, "to") != nullptr) == !r.To.empty(), "To field present unlike the recipients");
    const TField* subject = FindField(top.Fields, "subject");
    Check((subject != nullptr) == !r.Subject.empty(), "Subject field present unlike the subject");
    if (subject) {
        Check(subject->Value.starts_with(" "), "subject without the blank after the colon", subject->Value);
        const std::string decoded = DecodeHeaderValue(subject->Value.substr(1));
        Check(decoded == r.Subject, "subject does not read back", decoded);
    }
    const TField* type = FindField(top.Fields, "content-type");
    Check(type != nullptr, "no Content-Type field");

    const std::string text = ExpectedText(r);
    if (r.Attachments.empty()) {
        std::string content = DecodeContent(top);
        // The writer puts one empty line between the header block and the text.
        if (content != text && content.starts_with("\r\n"))
            content.erase(0, 2);
        Check(content == text, "text does not read back", content);
        return;
    }
    const std::optional<std::string> boundary = Parameter(type->Value, "boundary");
    Check(boundary && !boundary->empty(), "multipart without a boundary", type->Value);
    const std::string delimiter = "\r\n--" + *boundary;
    std::vector<std::string> parts;
    const std::string body = "\r\n" + top.Content;   // the first delimiter may open the content
    size_t at = body.find(delimiter + "\r\n");
    Check(at != std::string::npos, "no first part", top.Content);
    at += delimiter.size() + 2;
    for (;;) {
        const size_t next = body.find(delimiter, at);
        Check(next != std::string::npos, "part without its end", body.substr(at, 200));
        parts.push_back(body.substr(at, next - at));
        at = next + delimiter.size();
        if (body.compare(at, 4, "--\r\n") == 0)
            break;
        Check(body.compare(at, 2, "\r\n") == 0, "delimiter line with more text", body.substr(at, 80));
        at += 2;
    }
    Check(parts.size() == r.Attachments.size() + 1, "parts are not the text and one per attachment",
          std::to_string(parts.size()));
    static const std::vector<std::string> partFields = {"content-type", "content-transfer-encoding",
        "content-disposition"};
    // The text part ends before the CR LF that belongs to the next delimiter.
    const std::string shown = DecodeContent(SplitEntity(parts[0] + (r.Body.empty() ? "\r\n" : ""), partFields));
    Check(shown + "\r\n" == text || (text.empty() && shown.empty()), "text does not read back", shown);
    for (size_t i = 0; i < r.Attachments.size(); ++i) {
        const std::string bytes = DecodeContent(SplitEntity(parts[i + 1] + "\r\n", partFields));
        Check(bytes == r.Attachments[i].Bytes, "attachment does not decode to its bytes", r.Attachments[i].Path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    Peer = new TFuzzPeer;
    AttachmentDir = ScratchPath("attachments");
    std::atexit([] { std::filesystem::remove_all(AttachmentDir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    FuzzedDataProvider input(Data, Size);
    const TRecord record = MakeRecord(input);
    TNMSMTP smtp;
    smtp.Host = "127.0.0.1";
    smtp.Port = Peer->Port();
    smtp.TimeOut = 5000;
    smtp.UserID = "fuzz";
    Peer->AcceptEverything();
    try {
        smtp.Connect();
    } catch (const Exception& e) {
        Fail("cannot connect to the accepting server", e.Message);
    }
    Fill(smtp, record);
    bool sent = false;
    try {
        smtp.SendMail();
        sent = true;
    } catch (const Exception& e) {
        CheckRefusal(record, e.Message);
    }
    try {
        smtp.Disconnect();
    } catch (const Exception& e) {
        Fail("QUIT failed", e.Message);
    }
    if (sent)
        CheckWire(record, Peer->Received);
    Peer->EndSession();
    return 0;
}
