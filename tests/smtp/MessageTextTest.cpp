// The message text for values the plain writer got wrong: non-ASCII text, long
// lines, names that need quoting, uuencoded parts, Date and Message-ID, a short
// read and an attachment too large to send.
#include "SmtpTestSupport.h"
#include "MessageOf.h"

#include "rtl/Exceptions.h"

#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

// Splits only at CRLF, so a bare LF stays inside a line. A trailing CRLF adds no empty last line,
// while text after the last CRLF becomes a final line: "a\r\nb" gives {"a","b"}, "a\r\n" gives
// {"a"}, and empty input gives no lines.
Lines SplitLines(const std::string& Text)
{
    Lines lines;
    size_t start = 0;
    // Each pass resumes two bytes past the CRLF just found, so that CRLF never lands in the next
    // line.
    for (size_t crlf; (crlf = Text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
        lines.push_back(Text.substr(start, crlf - start));
    if (start < Text.size())
        lines.push_back(Text.substr(start));
    return lines;
}

// Appends Text Times times; zero or a negative count gives an empty string.
std::string Repeat(const std::string& Text, int Times)
{
    std::string out;
    for (int i = 0; i < Times; ++i)
        out += Text;
    return out;
}

// Each row sets one field on a minimal message. It then checks that the header holds that field's
// line as written, and that no header byte is 0x80 or above.
TEST(MessageText, HeaderValuesEncodedOrQuotedWhereNeeded)
{
    const struct {
        const char* Name;
        std::function<void(TPostMessage&)> Setup;
        const char* Line;   // the header line the setup changes, as written
    } cases[] = {
        {"UTF-8 sender name", [](TPostMessage& m) { m.FromName = "J\xC3\xBCrgen M\xC3\xBCller"; },
         "From: =?utf-8?B?SsO8cmdlbiBNw7xsbGVy?= <me@here>"},
        {"name with specials", [](TPostMessage& m) { m.FromName = "Doe, John (Sales)"; },
         "From: \"Doe, John (Sales)\" <me@here>"},
        {"name with quote and backslash", [](TPostMessage& m) { m.FromName = "A \"B\" \\ C"; },
         "From: \"A \\\"B\\\" \\\\ C\" <me@here>"},
        {"name already quoted", [](TPostMessage& m) { m.FromName = "\"Doe, John\""; },
         "From: \"Doe, John\"<me@here>"},
        {"trailing blank of a quoted name", [](TPostMessage& m) { m.FromName = "J. Doe "; },
         "From: \"J. Doe\" <me@here>"},
        {"UTF-8 subject", [](TPostMessage& m) { m.Subject = "Gr\xC3\xBC\xC3\x9F" "e"; },
         "Subject: =?utf-8?B?R3LDvMOfZQ==?="},
        {"Latin-1 subject", [](TPostMessage& m) { m.Subject = "Gr\xFC\xDF" "e"; },
         "Subject: =?iso-8859-1?B?R3L832U=?="},
        {"UTF-8 recipient name", [](TPostMessage& m) { m.ToAddress.Add("\xC3\x85sa <asa@x>"); },
         "To: you@there,=?utf-8?B?w4VzYQ==?= <asa@x>"},
        {"recipient name with a dot", [](TPostMessage& m) { m.ToCarbonCopy.Add("J. Doe <j@x>"); },
         "CC: \"J. Doe\" <j@x>"},
        {"reply-to with a UTF-8 name", [](TPostMessage& m) { m.ReplyTo = "\xC3\x85sa <asa@x>"; },
         "Reply-To: =?utf-8?B?w4VzYQ==?= <asa@x>"},
    };
    // A fresh composer for each row keeps one row's setup out of the next.
    for (const auto& c : cases) {
        TComposer smtp;
        smtp.PostMessage.FromAddress = "me@here";
        smtp.PostMessage.ToAddress.Add("you@there");
        c.Setup(smtp.PostMessage);
        smtp.ComposeMessage();
        const std::string header = smtp.FinalHeader.Text();
        // Appending CRLF makes the match end where the line ends, so a longer line that merely
        // starts with the expected text does not pass.
        EXPECT_NE(header.find(std::string(c.Line) + "\r\n"), std::string::npos) << c.Name << "\n" << header;
        // Every byte of the whole header is checked, not only the compared line, so an 8-bit byte
        // left in any other field also fails the row.
        for (unsigned char ch : header)
            ASSERT_LT(ch, 0x80) << c.Name << ": 8-bit byte in the header";
    }
}

// Each row compares the whole header text. With no sender the From line is "From: <>", and Date
// and Message-ID appear only when set, between From and Mime-Version.
TEST(MessageText, DateAndMessageIdOnlyWhenGiven)
{
    const struct {
        const char* Date;
        const char* MessageID;
        const char* Header;
    } cases[] = {
        {"", "", "From: <>\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"},
        {"Sun, 13 Dec 2026 03:04:05 +0100", "<1.2@example.org>",
         "From: <>\r\nDate: Sun, 13 Dec 2026 03:04:05 +0100\r\nMessage-ID: <1.2@example.org>\r\nMime-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n"},
        {"", "<1.2@example.org>",
         "From: <>\r\nMessage-ID: <1.2@example.org>\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"},
    };
    for (const auto& c : cases) {
        TComposer smtp;
        // An empty value must yield no header line at all, as the first and third rows show.
        smtp.PostMessage.Date = c.Date;
        smtp.PostMessage.MessageID = c.MessageID;
        smtp.ComposeMessage();
        EXPECT_EQ(smtp.FinalHeader.Text(), c.Header);
    }
}

// The text part's label and transfer encoding follow its bytes and line lengths.
TEST(MessageText, TextPartLabelAndEncoding)
{
    // 2000 octets is over the 998-octet line limit. Such a body must be quoted-printable even when
    // 8-bit is accepted, as the two long rows expect.
    const std::string long2000 = Repeat("0123456789", 200);
    const struct {
        const char* Name;
        Lines Body;
        std::string Charset;
        bool Accepts8Bit;
        const char* Type;       // charset label
        const char* Encoding;   // "" = no Content-Transfer-Encoding line
        std::string Text;       // the body as written; empty = not compared
    } cases[] = {
        {"UTF-8 text", {"Gr\xC3\xBC\xC3\x9F" "e"}, "us-ascii", false, "utf-8", "quoted-printable",
         "Gr=C3=BC=C3=9Fe\r\n"},
        {"UTF-8 text, 8-bit accepted", {"Gr\xC3\xBC\xC3\x9F" "e"}, "us-ascii", true, "utf-8", "8bit",
         "Gr\xC3\xBC\xC3\x9F" "e\r\n"},
        {"Latin-1 text, configured us-ascii", {"Gr\xFC\xDF" "e"}, "us-ascii", false, "iso-8859-1",
         "quoted-printable", "Gr=FC=DFe\r\n"},
        {"Latin-1 text, configured windows-1252", {"Gr\xFC\xDF" "e"}, "windows-1252", false, "windows-1252",
         "quoted-printable", "Gr=FC=DFe\r\n"},
        {"7-bit text keeps the configured label", {"plain"}, "iso-8859-15", false, "iso-8859-15", "", "plain\r\n"},
        {"long 7-bit line", {long2000}, "us-ascii", false, "us-ascii", "quoted-printable", ""},
        {"long line, 8-bit accepted", {long2000}, "us-ascii", true, "us-ascii", "quoted-printable", ""},
        {"998 octets is not long", {std::string(998, 'x')}, "us-ascii", false, "us-ascii", "",
         std::string(998, 'x') + "\r\n"},
        {"dots stay protected", {".\xC3\xA4", "x"}, "us-ascii", false, "utf-8", "quoted-printable",
         "..=C3=A4\r\nx\r\n"},
        {"an entry with line breaks", {"\xC3\xA4\r\n.b"}, "us-ascii", true, "utf-8", "8bit", "\xC3\xA4\r\n..b\r\n"},
    };
    // Each row runs twice. First as the only part, where the labels end the header, then as the
    // first part of a multipart message with a one-byte attachment.
    for (const bool multipart : {false, true}) {
        TempDir folder;
        // The attachment is made once per pass and shared by every row of that pass.
        const std::string file = MakeFile(folder, "a.txt", "a");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (multipart ? ", multipart" : ""));
            TComposer smtp;
            smtp.Charset = c.Charset;
            smtp.Accepts8Bit = c.Accepts8Bit;
            for (const std::string& line : c.Body)
                smtp.PostMessage.Body.Add(line);
            if (multipart)
                smtp.PostMessage.Attachments.Add(file);
            smtp.ComposeMessage();
            // The Content-Transfer-Encoding line is expected only when the row's Encoding is not
            // empty.
            const std::string labels = std::string("Content-Type: text/plain; charset=") + c.Type + "\r\n"
                + (c.Encoding[0] ? std::string("Content-Transfer-Encoding: ") + c.Encoding + "\r\n" : "");
            const std::string body = smtp.BodyStream.ToString();
            std::string text;
            if (multipart) {
                // In a multipart body the text part must open with the boundary line, the labels
                // and an empty line. The text is what follows, up to the next "--" boundary
                // marker.
                const std::string opening = "--" + smtp.Boundary + "\r\n" + labels + "\r\n";
                ASSERT_EQ(body.substr(0, opening.size()), opening);
                // The length runs from the end of the opening to the next marker, so it includes
                // the CRLF before that boundary.
                text = body.substr(opening.size(), body.find("--" + smtp.Boundary, opening.size()) - opening.size());
            } else {
                // In a single-part message the labels must be the header's last lines, from
                // Content-Type to the end.
                EXPECT_EQ(smtp.FinalHeader.Text().substr(smtp.FinalHeader.Text().find("Content-Type:")), labels);
                text = body;
            }
            // A row with an empty Text is checked only for its line lengths.
            if (!c.Text.empty()) {
                EXPECT_EQ(text, c.Text);
            }
            // Every line of the full message, header included, must stay within 998 octets.
            for (const std::string& line : SplitLines(smtp.MessageText()))
                EXPECT_LE(line.size(), 998u);
            // A quoted-printable line may hold 76 characters. One more is allowed for the dot
            // doubled before a line that starts with one, as in the "dots stay protected" row.
            if (std::string(c.Encoding) == "quoted-printable") {
                for (const std::string& line : SplitLines(text))
                    EXPECT_LE(line.size(), 77u) << "76 characters and the transparency dot";
            }
        }
    }
}

// 3000 recipients, a 2000-byte subject and a 400-byte UTF-8 name all must be folded so that no
// header line passes 998 octets.
TEST(MessageText, LongHeaderLinesFolded)
{
    TComposer smtp;
    for (int i = 0; i < 3000; ++i)
        smtp.PostMessage.ToAddress.Add("user" + std::to_string(i) + "@example.org");
    smtp.PostMessage.Subject = Repeat("word ", 400);
    smtp.PostMessage.FromName = Repeat("\xC3\xA4", 200);
    smtp.ComposeMessage();
    const std::string header = smtp.FinalHeader.Text();
    const Lines lines = SplitLines(header);
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), 998u);
    // More than 100 lines shows the fields were actually folded, not just kept one line each.
    EXPECT_GT(lines.size(), 100u);
    // Unfolded, the To field names every recipient in order.
    std::string to = header.substr(header.find("To: "), header.find("\r\nSubject:") - header.find("To: "));
    std::string unfolded;
    // Each CRLF followed by a blank is skipped as a unit: i advances two, then the loop one more.
    // The result must equal the plain comma list, so folding may insert only these three bytes and
    // must drop nothing.
    for (size_t i = 0; i < to.size(); ++i)
        if (to.compare(i, 3, "\r\n ") == 0)
            i += 2;
        else
            unfolded += to[i];
    std::string expected = "To: ";
    for (int i = 0; i < 3000; ++i)
        expected += (i ? "," : "") + std::string("user") + std::to_string(i) + "@example.org";
    EXPECT_EQ(unfolded, expected);
}

TEST(MessageText, LongEncodedSubjectFoldsWithWholeLineEnds)
{
    // 600 two-byte characters give a 1200-byte subject. It can only fold between encoded words,
    // since there is no blank of its own.
    TComposer smtp;
    smtp.PostMessage.ToAddress.Add("to@example.org");
    smtp.PostMessage.Subject = Repeat("\xC3\xA4", 600);   // encoded words only, no blank of its own
    smtp.Charset = "utf-8";
    smtp.ComposeMessage();
    const std::string header = smtp.FinalHeader.Text();
    // Any LF without a CR before it fails here, with its offset in the header.
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == '\n') {
            ASSERT_TRUE(i > 0 && header[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    // The first encoded word must stay on the Subject line rather than move to a continuation
    // line.
    const size_t subject = header.find("Subject: =?");
    ASSERT_NE(subject, std::string::npos) << "the first encoded word stays on the field's line";
    for (const std::string& line : SplitLines(header))
        EXPECT_LE(line.size(), 998u);
}

// Each row attaches a file holding "abc" and compares the whole attachment part. The uuencode rows
// also expect the begin line to keep the quotes and write each non-ASCII byte of the name as an
// underscore.
TEST(MessageText, AttachmentNamesAndUuencodedParts)
{
    TempDir folder;
    const struct {
        const char* File;
        UUMethods Method;
        std::string Part;   // the part after its boundary line
    } cases[] = {
        {"my file \"quoted\".txt", uuMime,
         "Content-Type: application/octet-stream; name=\"my file \\\"quoted\\\".txt\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"my file \\\"quoted\\\".txt\"\r\n\r\nYWJj\r\n"},
        {"say \"hi\".txt", uuCode,
         "Content-Type: application/octet-stream; name=\"say \\\"hi\\\".txt\"\r\n"
         "Content-Transfer-Encoding: x-uuencode\r\n"
         "Content-Disposition: attachment; filename=\"say \\\"hi\\\".txt\"\r\n\r\n"
         "begin 644 say \"hi\".txt\r\n#86)C\r\n`\r\nend\r\n"},
        {"\xC3\xBC" "ber.txt", uuMime,
         "Content-Type: application/octet-stream;\r\n name=\"=?utf-8?B?w7xiZXIudHh0?=\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment;\r\n filename*0*=utf-8''%C3%BCber.txt\r\n\r\nYWJj\r\n"},
        {"\xC3\xBC" "ber.txt", uuCode,
         "Content-Type: application/octet-stream;\r\n name=\"=?utf-8?B?w7xiZXIudHh0?=\"\r\n"
         "Content-Transfer-Encoding: x-uuencode\r\n"
         "Content-Disposition: attachment;\r\n filename*0*=utf-8''%C3%BCber.txt\r\n\r\n"
         "begin 644 __ber.txt\r\n#86)C\r\n`\r\nend\r\n"},
    };
    for (const auto& c : cases) {
        TComposer smtp;
        smtp.EncodeType = c.Method;
        smtp.PostMessage.Attachments.Add(MakeFile(folder, c.File, "abc"));
        smtp.ComposeMessage();
        const std::string body = smtp.BodyStream.ToString();
        const std::string delimiter = "--" + smtp.Boundary + "\r\n";
        // The search starts past the first delimiter, so it skips the text part's boundary and
        // lands on the attachment's.
        const size_t part = body.find(delimiter, delimiter.size()) + delimiter.size();
        // The closing marker is "--", Boundary, "--" and CRLF, two bytes longer than the
        // delimiter. Taking delimiter.size() + 2 off the end ends the part just before it.
        EXPECT_EQ(body.substr(part, body.size() - part - delimiter.size() - 2), c.Part) << c.File;
    }
}

// The hook shrinks the 100000-byte file to 1000 bytes just as its encoding starts. The short read
// must raise, naming the file and both byte counts.
TEST(MessageText, AttachmentThatShrinksWhileReadFails)
{
    TempDir folder;
    const std::string file = MakeFile(folder, "log.txt", RandomBytes(100000, 5));
    TComposer smtp;
    smtp.PostMessage.Attachments.Add(file);
    smtp.OnEncodeStart = [&](const std::string&) { ASSERT_EQ(::truncate(file.c_str(), 1000), 0); };
    EXPECT_EQ(MessageOf<Exception>([&] { smtp.ComposeMessage(); }),
              "Attachment changed while it was read: " + file + " (1000 of 100000 bytes)");
}

// Refused from its size alone: a sparse file costs neither time nor memory here.
TEST(MessageText, AttachmentTooLargeRefusedBeforeItIsRead)
{
    TempDir folder;
    const std::string small = MakeFile(folder, "small.txt", "abc");
    const std::string huge = MakeFile(folder, "huge.bin", "");
    // 3 << 30 is 3221225472 bytes. Extending the empty file by truncate writes no data, yet gives
    // a size over the limit.
    ASSERT_EQ(::truncate(huge.c_str(), int64_t(3) << 30), 0);
    // Both encodings must refuse the large file from its size alone.
    for (const UUMethods method : {uuMime, uuCode}) {
        TComposer smtp;
        smtp.EncodeType = method;
        smtp.PostMessage.Attachments.Add(small);
        smtp.PostMessage.Attachments.Add(huge);
        Lines started;
        // Records each file whose encoding begins; only the small one may appear.
        smtp.OnEncodeStart = [&](const std::string& f) { started.push_back(f); };
        const std::string failure = MessageOf<Exception>([&] { smtp.ComposeMessage(); });
        const std::string prefix = "Attachment too large to send: " + huge + " has 3221225472 bytes, the limit is ";
        ASSERT_EQ(failure.substr(0, prefix.size()), prefix);
        // stoll reads the leading digits after the prefix and stops at " bytes".
        const int64_t limit = std::stoll(failure.substr(prefix.size()));
        EXPECT_EQ(failure.substr(failure.size() - 6), " bytes");
        EXPECT_EQ(started, Lines{small}) << "the large file is never read";
        // Under 4096 bytes shows that at most the small part was written before the refusal.
        EXPECT_LT(smtp.BodyStream.Size(), 4096);

        // What fits in 2^31 - 1 bytes of message text, less this message's few hundred other bytes.
        const int64_t whole = method == uuMime ? 2147483647LL * 45 / 62 : 2147483647LL * 45 / 63;
        EXPECT_LE(limit, whole);
        // The limit must sit less than 1000 bytes under that bound, leaving room only for the
        // message's other bytes.
        EXPECT_GT(limit, whole - 1000);
    }
}

} // namespace
