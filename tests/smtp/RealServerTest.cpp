// Messages that real servers must accept and readers must show as written: a
// private strict Postfix and aiosmtpd store them, Python's email package reads
// them back.
#include "SmtpTestSupport.h"
#include "AiosmtpdServer.h"
#include "EmailReader.h"
#include "MessageOf.h"
#include "PostfixServer.h"

#include "rtl/Exceptions.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using Address = TReadMessage::TAddress;

// Appends Text Times times; zero or a negative count gives an empty string.
std::string Repeat(const std::string& Text, int Times)
{
    std::string out;
    for (int i = 0; i < Times; ++i)
        out += Text;
    return out;
}

// ISO-8859-1 bytes as UTF-8: how a reader shows text labelled so.
std::string Latin1AsUtf8(const std::string& Bytes)
{
    std::string out;
    for (unsigned char c : Bytes) {
        // ASCII bytes are the same in both encodings and are copied unchanged.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A byte from 0x80 up becomes the code point of the same value, in two UTF-8 bytes: a
            // lead of 0xC2 or 0xC3 from its top two bits, then 0x80 plus its low six. For example,
            // 0xFC gives 0xC3 0xBC.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Setup fills the composer for one message. Every other field is what the reader must report for
// it.
struct TRow {
    const char* Name;
    std::function<void(TComposer&, const TempDir&)> Setup;
    std::string Subject;
    Address From;
    std::vector<Address> To, Cc;
    // The text as the reader shows it: a multipart message's text part ends without a
    // line end (the one before the boundary belongs to the boundary); a plain message's
    // text begins with the empty line the writer puts after the header block.
    std::string Body;
    // Attachments in order, as name and bytes; empty for a message without files.
    std::vector<std::pair<std::string, std::string>> Files;  // name, bytes
    // Empty Date and MessageID mean the reader must find neither field.
    std::string Date, MessageID;
};

std::vector<TRow> Rows()
{
    const std::string utf8Name = "J\xC3\xBCrgen \xC3\x85str\xC3\xB6m";
    // 100 repeats of a 19-byte phrase make 1900 bytes, so the cut at 2000 keeps it whole. It is
    // still far over the 998-octet line limit.
    const std::string line2000 = Repeat("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln. ", 100).substr(0, 2000);
    const std::string ascii2000 = Repeat("0123456789", 200);
    // These random bytes are attached in two rows, under different names.
    const std::string binary = RandomBytes(70000, 11);
    const std::string small = RandomBytes(1000, 12);
    return {
        {"UTF-8 subject, names, body and file name; base64",
         [=](TComposer& s, const TempDir& f) {
             s.PostMessage.FromName = utf8Name;
             s.PostMessage.ToAddress.Add("\xC3\x89lodie <elodie@example.org>");
             s.PostMessage.Subject = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x80\x93 \xF0\x9F\x98\x80";
             s.PostMessage.Body.Add("Gr\xC3\xBC\xC3\x9F" "e,");
             // A line that starts with a dot must arrive with a single dot.
             s.PostMessage.Body.Add(".a line with a dot");
             s.PostMessage.Body.Add("\xE6\x97\xA5\xE6\x9C\xAC");
             s.PostMessage.Attachments.Add(MakeFile(f, "\xC3\xBC" "bersicht \xE6\x97\xA5.bin", binary));
         },
         "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x80\x93 \xF0\x9F\x98\x80", {utf8Name, "me@here.example"},
         {{"\xC3\x89lodie", "elodie@example.org"}}, {},
         "Gr\xC3\xBC\xC3\x9F" "e,\n.a line with a dot\n\xE6\x97\xA5\xE6\x9C\xAC",
         {{"\xC3\xBC" "bersicht \xE6\x97\xA5.bin", binary}}, "", ""},
        {"long lines, a quoted name, copies and a blind copy; uuencode",
         [=](TComposer& s, const TempDir& f) {
             // Attachments in this row are uuencoded; the first row uses the default encoding.
             s.EncodeType = uuCode;
             s.PostMessage.FromName = "Doe, John (Sales)";
             s.PostMessage.ToAddress.Add("\"Roe, Jane\" <jane@example.org>");
             s.PostMessage.ToCarbonCopy.Add("J. Public <public@example.org>");
             // The blind copy must be delivered, yet ExpectReadBack requires the read message to
             // have no Bcc.
             s.PostMessage.ToBlindCarbonCopy.Add("hidden@example.org");
             s.PostMessage.Subject = "Long lines";
             s.PostMessage.Body.Add(line2000);
             s.PostMessage.Body.Add(ascii2000);
             // The trailing blank of the last line must survive, as the expected Body shows.
             s.PostMessage.Body.Add("end ");
             s.PostMessage.Attachments.Add(MakeFile(f, "report \"final\".bin", small));
             s.PostMessage.Attachments.Add(MakeFile(f, "K\xC3\xB6ln.bin", binary));
         },
         "Long lines", {"Doe, John (Sales)", "me@here.example"}, {{"Roe, Jane", "jane@example.org"}},
         {{"J. Public", "public@example.org"}}, line2000 + "\n" + ascii2000 + "\nend ",
         {{"report \"final\".bin", small}, {"K\xC3\xB6ln.bin", binary}}, "", ""},
        {"text that is not UTF-8, Date and Message-ID",
         [](TComposer& s, const TempDir&) {
             s.PostMessage.ToAddress.Add("plain@example.org");
             // These are ISO-8859-1 bytes, not valid UTF-8. The reader is expected to show them as
             // that charset, converted by Latin1AsUtf8.
             s.PostMessage.Subject = "Stra\xDF" "e";
             s.PostMessage.Body.Add("Gr\xFC\xDF" "e");
             s.PostMessage.Date = "Sun, 13 Dec 2026 03:04:05 +0100";
             s.PostMessage.MessageID = "<1797131045.1.0.abc@here.example>";
         },
         Latin1AsUtf8("Stra\xDF" "e"), {"", "me@here.example"}, {{"", "plain@example.org"}}, {},
         "\n" + Latin1AsUtf8("Gr\xFC\xDF" "e") + "\n", {}, "Sun, 13 Dec 2026 03:04:05 +0100",
         "<1797131045.1.0.abc@here.example>"},
    };
}

// Compares each read-back field with the row. It also requires that the reader found no defects
// and that no line passed 998 octets.
void ExpectReadBack(const TRow& Row, const TReadMessage& Read)
{
    SCOPED_TRACE(Row.Name);
    EXPECT_EQ(Read.Subject, Row.Subject);
    // From must hold exactly the one expected address.
    EXPECT_EQ(Read.From, std::vector<Address>{Row.From});
    EXPECT_EQ(Read.To, Row.To);
    EXPECT_EQ(Read.Cc, Row.Cc);
    EXPECT_TRUE(Read.Bcc.empty());
    EXPECT_EQ(Read.Body, Row.Body);
    EXPECT_EQ(Read.Attachments, Row.Files);
    EXPECT_EQ(Read.Date, Row.Date);
    EXPECT_EQ(Read.MessageID, Row.MessageID);
    EXPECT_TRUE(Read.Defects.empty()) << testing::PrintToString(Read.Defects);
    EXPECT_LE(Read.LongestLine, 998u);
}

// Points the composer at the local test server and sets the envelope sender. Each test calls this
// before Connect.
void Prepare(TComposer& Smtp, int Port)
{
    Smtp.Host = "127.0.0.1";
    Smtp.Port = Port;
    Smtp.TimeOut = 20000;   // a guard against a hang, not a measured limit
    Smtp.UserID = "tester";
    Smtp.PostMessage.FromAddress = "me@here.example";
}

// One session sends all three rows; the test then waits for the five delivered files.
TEST(MessageOnRealServers, StrictPostfixAcceptsAndPythonReadsAsWritten)
{
    PostfixServer server;
    const std::vector<TRow> rows = Rows();
    TempDir folder;
    TComposer smtp;
    Prepare(smtp, server.Port());
    smtp.Connect();
    for (const TRow& row : rows) {
        // The message is reset between rows so no field carries over, and the sender is set again
        // after the reset.
        smtp.PostMessage = TPostMessage();
        smtp.PostMessage.FromAddress = "me@here.example";
        row.Setup(smtp, folder);
        // A failed send prints the server's log to show why it refused.
        EXPECT_EQ(MessageOf<Exception>([&] { smtp.SendMail(); }), NothingRaised) << row.Name << "\n" << server.Log();
    }
    smtp.Disconnect();
    // The Maildir holds one copy per recipient: 1, 3 (a blind copy among them) and 1.
    const std::vector<size_t> copies = {1, 3, 1};
    const std::vector<std::string> files = server.WaitForDelivered(5, 30000);
    ASSERT_EQ(files.size(), 5u) << server.Log();
    std::vector<TReadMessage> read;
    for (const std::string& f : files)
        read.push_back(ReadWithPythonEmail(f));
    // Rows are matched by Subject, since delivery order is not fixed. Only the first copy is
    // compared in full, while found counts every copy.
    for (size_t r = 0; r < rows.size(); ++r) {
        size_t found = 0;
        for (const TReadMessage& message : read)
            if (message.Subject == rows[r].Subject && found++ == 0)
                ExpectReadBack(rows[r], message);
        EXPECT_EQ(found, copies[r]) << rows[r].Name;
    }
}

// Each message is checked right after its send, read from the file numbered by its place in the
// session.
TEST(MessageOnRealServers, AiosmtpdStoresAndPythonReadsAsWritten)
{
    AiosmtpdServer server;
    TempDir folder;
    TComposer smtp;
    Prepare(smtp, server.Port());
    smtp.Connect();
    int stored = 0;
    for (const TRow& row : Rows()) {
        smtp.PostMessage = TPostMessage();
        smtp.PostMessage.FromAddress = "me@here.example";
        row.Setup(smtp, folder);
        smtp.SendMail();
        // The stored count must rise by exactly one per send.
        ASSERT_EQ(server.Count(), ++stored);
        ExpectReadBack(row, ReadWithPythonEmail(server.Folder() + "/" + std::to_string(stored) + ".eml"));
    }
    smtp.Disconnect();
}

// A header block far over one write (5,000 recipients) goes out whole, and the
// session stays in step for the next message.
TEST(MessageOnRealServers, HugeHeaderBlockThenAnotherMessage)
{
    AiosmtpdServer server;
    TComposer smtp;
    Prepare(smtp, server.Port());
    smtp.Connect();
    for (int i = 0; i < 5000; ++i)
        smtp.PostMessage.ToAddress.Add("Recipient Number " + std::to_string(i) + " <r" + std::to_string(i) + "@example.org>");
    smtp.PostMessage.Subject = "Many";
    smtp.PostMessage.Body.Add("hello");
    smtp.ComposeMessage();
    // Composing first checks that the header is really over 65535 bytes before anything is sent.
    ASSERT_GT(smtp.FinalHeader.Text().size(), 65535u);
    smtp.SendMail();
    ASSERT_EQ(server.Count(), 1);
    const TReadMessage many = ReadWithPythonEmail(server.Folder() + "/1.eml");
    ASSERT_EQ(many.To.size(), 5000u);
    EXPECT_EQ(many.To[4999], (Address{"Recipient Number 4999", "r4999@example.org"}));
    // A plain message's text starts with the empty line after the header and ends with a line end.
    EXPECT_EQ(many.Body, "\nhello\n");
    EXPECT_LE(many.LongestLine, 998u);
    // The envelope must carry all 5000 recipients as well as the header.
    EXPECT_EQ(server.Message(1).RcptTos.size(), 5000u);

    // A fresh message on the same connection; it must be stored second and read back with its own
    // subject.
    smtp.PostMessage = TPostMessage();
    smtp.PostMessage.FromAddress = "me@here.example";
    smtp.PostMessage.ToAddress.Add("next@example.org");
    smtp.PostMessage.Subject = "Next";
    smtp.SendMail();
    smtp.Disconnect();
    ASSERT_EQ(server.Count(), 2);
    EXPECT_EQ(ReadWithPythonEmail(server.Folder() + "/2.eml").Subject, "Next");
}

} // namespace

namespace {

// A NUL is refused wherever a line break is, and an envelope address that could
// add SMTP parameters is refused before the first command: nothing is stored, and
// the same session then sends a sound message.
TEST(MessageOnRealServers, RefusedValuesSendNothing)
{
    const struct {
        std::function<void(TPostMessage&)> Spoil;
        const char* Failure;   // empty: sent
    } cases[] = {
        {[](TPostMessage& m) { m.Subject = std::string("Hi\0there", 8); }, "Invalid NUL character in Subject"},
        {[](TPostMessage& m) { m.FromName = std::string("Ann\0", 4); }, "Invalid NUL character in FromName"},
        {[](TPostMessage& m) { m.ToCarbonCopy.Add(std::string("a@example.org\0x", 15)); },
         "Invalid NUL character in ToCarbonCopy"},
        {[](TPostMessage& m) { m.MessageID = std::string("<a\0@b>", 6); }, "Invalid NUL character in MessageID"},
        {[](TPostMessage& m) { m.MessageID = "<a@b>\r\nBcc: x@example.org"; }, "Invalid line break in MessageID"},
        {[](TPostMessage& m) { m.FromAddress = "x> BODY=8BITMIME"; },
         "Invalid address in FromAddress: x> BODY=8BITMIME"},
        {[](TPostMessage& m) { m.FromAddress = "a b@example.org"; }, "Invalid address in FromAddress: a b@example.org"},
        {[](TPostMessage& m) { m.ToAddress.Add("x@example.org NOTIFY=NEVER"); },
         "Invalid address in ToAddress: x@example.org NOTIFY=NEVER"},
        {[](TPostMessage& m) { m.ToBlindCarbonCopy.Add("Ann <a@example.org> ORCPT=x>"); },
         ""},   // only the address in brackets reaches the envelope
        {[](TPostMessage& m) { m.ToBlindCarbonCopy.Add("mailto:a\t@example.org"); },
         "Invalid address in ToBlindCarbonCopy: a\t@example.org"},
        {[](TPostMessage& m) { m.ToAddress.Add("\"x\" <\"a>\"@example.org>"); }, "Invalid address in ToAddress: \"a"},
    };
    // The failure texts show that the checked address is the one bound for the envelope. A mailto:
    // prefix is removed, and a bracketed address is cut at the first '>', even inside quotes.
    AiosmtpdServer server;
    TComposer smtp;
    Prepare(smtp, server.Port());
    smtp.Connect();
    int stored = 0;
    // Each row resets the message, spoils one value and sends. stored counts only the rows that
    // expect no failure, and the server must hold exactly that many after each row.
    for (const auto& c : cases) {
        smtp.PostMessage = TPostMessage();
        smtp.PostMessage.FromAddress = "me@here.example";
        smtp.PostMessage.ToAddress.Add("you@example.org");
        c.Spoil(smtp.PostMessage);
        const std::string failure = MessageOf<Exception>([&] { smtp.SendMail(); });
        // The refusal must match the row's text exactly; a row with an empty text must raise
        // nothing.
        EXPECT_EQ(failure, c.Failure[0] ? c.Failure : NothingRaised);
        stored += c.Failure[0] ? 0 : 1;
        EXPECT_EQ(server.Count(), stored);
    }
    // Blanks and brackets inside a quoted local part are sound.
    smtp.PostMessage = TPostMessage();
    // A quoted local part with a blank is accepted and must reach MAIL FROM as written, quotes
    // kept.
    smtp.PostMessage.FromAddress = "\"John Doe\"@here.example";
    smtp.PostMessage.ToAddress.Add("you@example.org");
    smtp.PostMessage.Subject = "sound";
    smtp.SendMail();
    smtp.Disconnect();
    ASSERT_EQ(server.Count(), stored + 1);
    EXPECT_EQ(server.Message(stored + 1).MailFrom, "\"John Doe\"@here.example");
}

// The address given at the missing-sender prompt goes into the header as well.
TEST(MessageOnRealServers, PromptedSenderInTheHeader)
{
    AiosmtpdServer server;
    TComposer smtp;
    Prepare(smtp, server.Port());
    smtp.Connect();
    // With no sender address the header is incomplete, which is what calls OnHeaderIncomplete.
    smtp.PostMessage.FromAddress.clear();
    smtp.PostMessage.FromName = "Ann Tester";
    smtp.PostMessage.ToAddress.Add("you@example.org");
    // The handler supplies the address and marks the case handled; its int argument is unused.
    smtp.OnHeaderIncomplete = [&](bool& handled, int) {
        smtp.PostMessage.FromAddress = "ann@here.example";
        handled = true;
    };
    smtp.SendMail();
    smtp.Disconnect();
    ASSERT_EQ(server.Count(), 1);
    EXPECT_EQ(server.Message(1).MailFrom, "ann@here.example");
    const TReadMessage read = ReadWithPythonEmail(server.Folder() + "/1.eml");
    // The header's From pairs the prompted address with the FromName set before the prompt.
    EXPECT_EQ(read.From, (std::vector<Address>{{"Ann Tester", "ann@here.example"}}));
}

} // namespace
