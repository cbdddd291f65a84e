// The message standards the writer builds on: recipient splitting, encoded words,
// display names, quoted-printable, folding, file name parameters, Date and Message-ID.
#include "codec/EncodedWords.h"
#include "codec/HeaderFolding.h"
#include "codec/MessageStamp.h"
#include "codec/MimeParams.h"
#include "codec/QuotedPrintable.h"
#include "codec/Recipients.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace {

using Strings = std::vector<std::string>;

// Independent decoders, written from the RFCs, to read the encoders' output back.
std::string FromBase64(const std::string& Text)
{
    // A character's position in this string is its 6-bit value; any character not found, such as
    // the '=' padding, is skipped by the loop.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, value = 0;
    for (char c : Text) {
        const size_t v = alphabet.find(c);
        if (v == std::string::npos)
            continue;   // "=" padding
        // Six bits are added per character and a byte is emitted once eight are pending. For
        // example, "QQ==" gives value 16, then 16<<6|16 = 1040 with 12 bits, so bits drops to 4
        // and (1040>>4)&0xFF = 65, which is 'A'. Older bits that shift past the top of value drop
        // out, and only the low bits are ever read.
        value = value << 6 | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

int HexValue(char c)
{
    // Maps '0'-'9' to 0-9 and 'A'-'F' to 10-15, so "=C3" decodes to 12*16+3 = 195.
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

// Decodes the encoder's lines back into one logical line. Each "=XY" becomes one byte, and an '='
// that ends a line is a soft break, so the lines are joined with no separator.
std::string FromQuotedPrintable(const Strings& Lines)
{
    std::string out;
    for (size_t l = 0; l < Lines.size(); ++l) {
        const std::string& line = Lines[l];
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '=') {
                out += line[i];
            } else if (i + 1 == line.size()) {
                // A soft break promises a following line, so one on the final line would leave a
                // dangling '='.
                EXPECT_NE(l + 1, Lines.size()) << "the last line has no soft break";
            } else {
                out += static_cast<char>(HexValue(line[i + 1]) * 16 + HexValue(line[i + 2]));
                i += 2;
            }
        }
    }
    return out;
}

std::string Repeat(const std::string& Text, int Times)
{
    std::string out;
    for (int i = 0; i < Times; ++i)
        out += Text;
    return out;
}

// Splits at each CRLF into the physical lines of a folded header. Text with no CRLF yields one
// element, and a trailing CRLF yields a final empty string.
Strings PhysicalLines(const std::string& Text)
{
    Strings lines;
    size_t start = 0;
    for (size_t crlf; (crlf = Text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
        lines.push_back(Text.substr(start, crlf - start));
    lines.push_back(Text.substr(start));
    return lines;
}

TEST(SplitRecipients, CommasAndSemicolonsOutsideQuotesBracketsAndComments)
{
    const struct {
        const char* Entry;
        Strings Pieces;
    } cases[] = {
        {"a@x", {"a@x"}},
        {"a@x,b@y", {"a@x", "b@y"}},
        {"A <a@x>, B <b@y>", {"A <a@x>", "B <b@y>"}},
        {"a@x; b@y ;c@z", {"a@x", "b@y", "c@z"}},
        {"\"Doe, John\" <j@x>, k@y", {"\"Doe, John\" <j@x>", "k@y"}},
        {"\"a \\\" , b\" <q@x>", {"\"a \\\" , b\" <q@x>"}},
        {"<odd,route@x>, b@y", {"<odd,route@x>", "b@y"}},
        {"John (Sales, East) <j@x>;k@y", {"John (Sales, East) <j@x>", "k@y"}},
        {"(a (nested, b) c) d@x", {"(a (nested, b) c) d@x"}},
        {" , ;a@x,, ", {"a@x"}},
        {"", {}},
        {"\t \t", {}},
        {"\"unclosed, quote", {"\"unclosed, quote"}},
    };
    // Entries split only at commas and semicolons that stand outside double quotes, angle brackets
    // and nested parentheses; a backslash escapes a quote. Pieces are trimmed, empty pieces are
    // dropped, and an unclosed quote keeps the rest of the entry as one piece.
    for (const auto& c : cases)
        EXPECT_EQ(SplitRecipients(c.Entry), c.Pieces) << c.Entry;
}

TEST(EncodedWords, CharsetOfText)
{
    const struct {
        std::string Text;
        const char* Configured;
        const char* Charset;
    } cases[] = {
        {"plain", "us-ascii", "us-ascii"},
        {"plain", "iso-8859-2", "iso-8859-2"},
        {"Gr\xC3\xBC\xC3\x9F" "e", "us-ascii", "utf-8"},
        {"Gr\xC3\xBC\xC3\x9F" "e", "iso-8859-1", "utf-8"},
        {"Gr\xFC\xDF" "e", "us-ascii", "iso-8859-1"},
        {"Gr\xFC\xDF" "e", "US-ASCII", "iso-8859-1"},
        {"Gr\xFC\xDF" "e", "utf-8", "iso-8859-1"},
        {"Gr\xFC\xDF" "e", "", "iso-8859-1"},
        {"Gr\xFC\xDF" "e", "windows-1250", "windows-1250"},
        {"\xC0\x80", "us-ascii", "iso-8859-1"},           // overlong NUL
        {"\xED\xA0\x80", "us-ascii", "iso-8859-1"},       // surrogate
        {"\xF4\x90\x80\x80", "us-ascii", "iso-8859-1"},   // above U+10FFFF
        {"\xE2\x82", "us-ascii", "iso-8859-1"},           // cut short
        {"\xF0\x9F\x98\x80", "us-ascii", "utf-8"},        // emoji
    };
    // Valid UTF-8 with non-ASCII bytes is labelled utf-8 whatever is configured, and pure ASCII
    // keeps the configured charset. Invalid UTF-8 also keeps the configured charset, unless that
    // is us-ascii in any letter case, utf-8 or empty; then it becomes iso-8859-1.
    for (const auto& c : cases)
        EXPECT_EQ(CharsetOf(c.Text, c.Configured), c.Charset) << testing::PrintToString(c.Text);
}

TEST(EncodedWords, WordsAreShortWholeCharactersAndDecodeBack)
{
    const std::string utf8Texts[] = {
        "\xC3\xA4",
        Repeat("Gr\xC3\xBC\xC3\x9F" "e ", 40),
        Repeat("\xE6\x97\xA5\xE6\x9C\xAC", 50),        // three-byte characters
        Repeat("x\xF0\x9F\x98\x80", 33),                // four-byte characters after one byte
        Repeat("\xF0\x9F\x98\x80", 30),
    };
    // Captures the base64 payload of a utf-8 B-encoded word; a word that does not match fails the
    // assertion and ends this test.
    const std::regex word("=\\?utf-8\\?B\\?([A-Za-z0-9+/=]*)\\?=");
    for (const std::string& text : utf8Texts) {
        std::string joined;
        for (const std::string& w : EncodedWords(text, "utf-8")) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(w, m, word)) << w;
            // One encoded word may be at most 75 characters, delimiters and charset included.
            EXPECT_LE(w.size(), 75u);
            const std::string bytes = FromBase64(m[1]);
            // Each word decoded on its own must hold whole characters, so no split may fall inside
            // a multi-byte sequence.
            EXPECT_TRUE(IsUtf8(bytes)) << "a word ends inside a character: " << w;
            joined += bytes;
        }
        EXPECT_EQ(joined, text);
    }
    // A single-byte charset is split between any two bytes.
    const std::string latin = Repeat("\xFC", 100);
    std::string joined;
    for (const std::string& w : EncodedWords(latin, "iso-8859-1")) {
        EXPECT_LE(w.size(), 75u);
        // The payload sits between the 15-character prefix "=?iso-8859-1?B?" (2 + 10 + 3) and the
        // 2-character "?=". Hence the offset is 15 and the length is the size minus 17.
        joined += FromBase64(w.substr(15, w.size() - 17));
    }
    EXPECT_EQ(joined, latin);
}

TEST(EncodedWords, UnstructuredValuesAndPhrases)
{
    const struct {
        std::string Value;
        std::string Unstructured;
        std::string Phrase;
    } cases[] = {
        {"Hello", "Hello", "Hello"},
        {"Me ", "Me ", "Me "},
        {"Doe, John (Sales)", "Doe, John (Sales)", "\"Doe, John (Sales)\""},
        {"J. Doe", "J. Doe", "\"J. Doe\""},
        {"say \"hi\" \\o/", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {"\"Doe, John\"", "\"Doe, John\"", "\"Doe, John\""},
        {"\"a\\\"", "\"a\\\"", "\"\\\"a\\\\\\\"\""},   // its closing quote is escaped: not a quoted string
        {"Gr\xC3\xBC\xC3\x9F" "e", "=?utf-8?B?R3LDvMOfZQ==?=", "=?utf-8?B?R3LDvMOfZQ==?="},
        {"\xFC", "=?iso-8859-1?B?/A==?=", "=?iso-8859-1?B?/A==?="},
    };
    // UnstructuredValue leaves ASCII text as it is. PhraseOf wraps the text in double quotes,
    // escaping '"' and '\\', when it holds characters such as ',', '.', '(' or '"'; a value that
    // is already a whole quoted string is kept. Non-ASCII text becomes an encoded word in both
    // forms.
    for (const auto& c : cases) {
        EXPECT_EQ(UnstructuredValue(c.Value, "us-ascii"), c.Unstructured) << c.Value;
        EXPECT_EQ(PhraseOf(c.Value, "us-ascii"), c.Phrase) << c.Value;
    }
    const std::string longValue = Repeat("\xC3\xA4", 100);
    // 200 bytes of two-byte characters need several encoded words, so the unstructured form is
    // folded across CRLF lines.
    const Strings lines = PhysicalLines(UnstructuredValue(longValue, "us-ascii"));
    ASSERT_GT(lines.size(), 1u);
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i][0], ' ') << "each further word on a folded line";
    // A phrase comes back unfolded, with no CR, even when it is long.
    EXPECT_EQ(PhraseOf(longValue, "us-ascii").find('\r'), std::string::npos);
}

TEST(QuotedPrintable, ExactLines)
{
    const struct {
        std::string Line;
        Strings Encoded;
    } cases[] = {
        {"", {""}},
        {"plain text", {"plain text"}},
        {"a=b", {"a=3Db"}},
        {"trailing ", {"trailing=20"}},
        {"tab\t", {"tab=09"}},
        {"Gr\xC3\xBC\xC3\x9F" "e", {"Gr=C3=BC=C3=9Fe"}},
        {std::string("nul\0x", 5), {"nul=00x"}},
        {std::string(76, 'a'), {std::string(76, 'a')}},
        {std::string(77, 'a'), {std::string(75, 'a') + "=", "aa"}},
        {std::string(74, 'a') + "\xFF", {std::string(74, 'a') + "=", "=FF"}},   // an escape is never cut
        {std::string(73, 'a') + "\xFF", {std::string(73, 'a') + "=FF"}},
        {std::string(75, 'a') + " ", {std::string(75, 'a') + "=", "=20"}},
    };
    // The 76-character limit counts the soft-break '=', so 77 letters become 75 letters plus '='
    // and then "aa". An escape that would not fit moves whole to the next line: 74 letters plus
    // "=FF" would make 77, while 73 plus "=FF" is exactly 76. Likewise, 75 letters plus a trailing
    // "=20" would reach 78, so that line breaks too.
    for (const auto& c : cases)
        EXPECT_EQ(QuotedPrintableLines(c.Line), c.Encoded) << testing::PrintToString(c.Line);
}

TEST(QuotedPrintable, LongAndMixedLinesDecodeBack)
{
    const std::string lines[] = {
        Repeat("0123456789", 200),
        Repeat("Gr\xC3\xBC\xC3\x9F" "e = ", 300),
        Repeat(" \t", 100),
        std::string("\x01\x7F\x80\xFF", 4),
    };
    for (const std::string& line : lines) {
        const Strings encoded = QuotedPrintableLines(line);
        for (const std::string& e : encoded) {
            EXPECT_LE(e.size(), 76u);
            for (unsigned char c : e)
                EXPECT_TRUE((c >= 32 && c < 127) || c == '\t') << "not printable ASCII or tab: " << int(c);
        }
        // The final line must not end in a blank or tab, because whitespace at the end of a line
        // may be dropped in transport.
        EXPECT_NE(encoded.back().back(), ' ');
        EXPECT_NE(encoded.back().back(), '\t');
        EXPECT_EQ(FromQuotedPrintable(encoded), line);
    }
}

TEST(HeaderFolding, ShortLinesStayAndLongOnesFoldWithinLimits)
{
    EXPECT_EQ(AddressListLine("To", {"a", "B <b>"}), "To: a,B <b>");
    // The 4 characters of "To: " plus 994 make 998, the longest line allowed before CRLF.
    const Strings exactly(1, std::string(994, 'x'));
    EXPECT_EQ(AddressListLine("To", exactly), "To: " + exactly[0]) << "998 octets stay on one line";
    EXPECT_EQ(FoldedAtBlanks("Subject: a b"), "Subject: a b");

    Strings many;
    for (int i = 0; i < 500; ++i)
        many.push_back("\"Name, " + std::to_string(i) + "\" <user" + std::to_string(i) + "@example.org>");
    const std::string list = AddressListLine("To", many);
    std::string unfolded;
    for (const std::string& line : PhysicalLines(list)) {
        EXPECT_LE(line.size(), 78u);
        unfolded += line;
    }
    std::string joined = "To: ";
    for (size_t i = 0; i < many.size(); ++i)
        joined += (i > 0 ? ", " : "") + many[i];
    // Unfolding removes the line breaks only: every fold stands after a comma.
    std::string expected = joined;
    // A fold follows a comma and the next line starts with a blank, so after joining the lines a
    // comma may or may not have a space after it. Mapping ", ?" to ", " makes both forms equal:
    // "a,B" and "a, B" both become "a, B".
    std::string actual = std::regex_replace(unfolded, std::regex(", ?"), ", ");
    EXPECT_EQ(actual, expected);

    // The 1200-letter run has no blank inside it, so no fold can shorten it.
    const std::string words = "Subject: " + Repeat("word ", 300) + std::string(1200, 'L') + " end";
    const std::string folded = FoldedAtBlanks(words);
    std::string back;
    const Strings lines = PhysicalLines(folded);
    for (const std::string& line : lines) {
        // A line over 78 characters is allowed only if it has no blank after its first character,
        // the blank a continuation line starts with, so it has nowhere to fold.
        EXPECT_TRUE(line.size() <= 78 || line.find(' ', 1) == std::string::npos) << line.size();
        back += line;
    }
    // Folding only inserts CRLF before an existing blank, so dropping the CRLFs restores the input
    // exactly.
    EXPECT_EQ(back, words);
    // The 300 five-character words alone span about 1500 characters, which cannot fit in ten
    // 78-character lines.
    EXPECT_GT(lines.size(), 10u);
}

TEST(MimeParams, FileNameParameterForms)
{
    const struct {
        std::string Value;
        bool Extended;
        std::string Written;
    } cases[] = {
        {"abc.txt", true, "; filename=\"abc.txt\""},
        {"my file \"quoted\".txt", true, "; filename=\"my file \\\"quoted\\\".txt\""},
        {"back\\slash", false, "; name=\"back\\\\slash\""},
        {"\xC3\xA4 b.txt", true, ";\r\n filename*0*=utf-8''%C3%A4%20b.txt"},
        {"\xC3\xA4.txt", false, ";\r\n name=\"=?utf-8?B?w6QudHh0?=\""},
        {"\xE4.txt", true, ";\r\n filename*0*=iso-8859-1''%E4.txt"},
    };
    // ASCII values are quoted, with '\\' and '"' escaped. Non-ASCII values go on a new line after
    // ";\r\n ". With Extended set, they take the numbered form with a charset, two quotes and
    // percent escapes; otherwise they become a quoted encoded word.
    for (const auto& c : cases)
        EXPECT_EQ(FileNameParameter(c.Extended ? "filename" : "name", c.Value, c.Extended, "us-ascii"), c.Written)
            << c.Value;

    // A long name is continued in numbered sections that end between characters.
    const std::string name = Repeat("\xE6\x97\xA5", 60) + ".txt";
    // The name is 60 three-byte characters plus ".txt", 184 bytes; percent-escaped, that is 544
    // characters, far beyond one 78-character line.
    const std::string written = FileNameParameter("filename", name, true, "us-ascii");
    // Captures the section number, the optional utf-8'' charset prefix, and the value up to the
    // next ';' or CR.
    const std::regex section(";\r\n filename\\*(\\d+)\\*=((?:utf-8'')?)([^;\r]*)");
    std::string decoded;
    int expectedNumber = 0;
    for (std::sregex_iterator it(written.begin(), written.end(), section), end; it != end; ++it) {
        EXPECT_EQ(std::stoi((*it)[1]), expectedNumber);
        EXPECT_EQ((*it)[2].length() > 0, expectedNumber == 0) << "the charset opens the first section only";
        ++expectedNumber;
        std::string bytes;
        const std::string text = (*it)[3];
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%') {
                bytes += text[i];
                continue;
            }
            // Each %XY is one byte; all other characters are taken as they are.
            bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        }
        EXPECT_TRUE(IsUtf8(bytes)) << "a section ends inside a character";
        decoded += bytes;
    }
    for (const std::string& line : PhysicalLines(written))
        EXPECT_LE(line.size(), 78u);
    EXPECT_GT(expectedNumber, 2);
    EXPECT_EQ(decoded, name);
}

// Sets TZ for its lifetime and, on destruction, restores the previous value or removes TZ if none
// was set. Calling tzset after each change makes the C library's local-time conversions read the
// new zone.
class TimeZone {
public:
    explicit TimeZone(const char* Zone)
    {
        // The old value is copied into FOld before setenv runs, since setenv may overwrite the
        // storage that getenv returned.
        if (const char* old = std::getenv("TZ"))
            FOld = old, FHad = true;
        setenv("TZ", Zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (FHad)
            setenv("TZ", FOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string FOld;
    bool FHad = false;
};

TEST(MessageStamp, DateInTheLocalZone)
{
    const struct {
        const char* Zone;
        std::time_t When;
        const char* Date;
    } cases[] = {
        {"UTC0", 0, "Thu, 1 Jan 1970 00:00:00 +0000"},
        {"EST5", 0, "Wed, 31 Dec 1969 19:00:00 -0500"},
        {"IST-5:30", 1797130800, "Sun, 13 Dec 2026 08:30:00 +0530"},
        {"NST3:30", 1797130800, "Sat, 12 Dec 2026 23:30:00 -0330"},
    };
    // POSIX TZ strings give hours west of UTC, so "EST5" yields -0500 and "IST-5:30" yields +0530;
    // epoch 0 in EST5 is 19:00 on the previous evening. In the two half-hour zones the same
    // instant falls on different days.
    for (const auto& c : cases) {
        // Declared inside the loop, so each case's zone is undone before the next case sets its
        // own.
        TimeZone zone(c.Zone);
        EXPECT_EQ(MessageDate(c.When), c.Date) << c.Zone;
    }
}

TEST(MessageStamp, MessageIDDomainAndUniqueness)
{
    const struct {
        const char* Sender;
        const char* Host;
        const char* Domain;
    } cases[] = {
        {"ann@example.org", "desk", "example.org"},
        {"\"odd@name\"@mail.example.org", "desk", "mail.example.org"},
        {"ann", "desk.lan", "desk.lan"},
        {"ann@", "desk", "desk"},
        {"ann@[127.0.0.1]", "desk", "desk"},
        {"ann@bad..dots", "", "localhost"},
        {"", "host name with blanks", "localhost"},
    };
    // The domain is taken after the '@' that ends the local part, and a quoted local part may
    // itself hold '@'. An empty domain or a bracketed literal falls back to the host, and an
    // invalid domain with an empty or invalid host falls back to "localhost".
    for (const auto& c : cases)
        EXPECT_EQ(MessageIDDomain(c.Sender, c.Host), c.Domain) << c.Sender << " / " << c.Host;

    std::set<std::string> seen;
    // Four dot-separated lowercase hex fields, the last exactly 16 digits long, at the given
    // domain in angle brackets.
    const std::regex form("<[0-9a-f]+\\.[0-9a-f]+\\.[0-9a-f]+\\.[0-9a-f]{16}@example\\.org>");
    for (int i = 0; i < 1000; ++i) {
        const std::string id = NewMessageID("example.org");
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        // set::insert returns false in second when the ID is already present, so any repeat among
        // the 1000 draws fails.
        EXPECT_TRUE(seen.insert(id).second) << "drawn twice: " << id;
    }
}

} // namespace
