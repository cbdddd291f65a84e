/*
 * Decodes the encodings that mail text carries: Base64, quoted-printable and RFC 2047 encoded
 * words, each returning an empty optional when the input breaks the format. DecodeHeaderValue
 * scans a header value and hands each possible encoded word to EncodedWordAt. EncodedWordAt calls
 * DecodeBase64 for B words and decodes Q words itself. Base64Value and HexValue map a character to
 * its digit value, or to -1, for the decoders.
 */
#include "WireDecode.h"

#include <cstdint>

namespace {

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool IsWsp(char c)
{
    return c == ' ' || c == '\t';
}

// The encoded word that starts at At ("=?charset?X?text?="), decoded; End is set past it.
std::optional<std::string> EncodedWordAt(const std::string& S, size_t At, size_t& End)
{
    // Every failing check returns nothing and leaves End untouched, so the caller copies the "=?"
    // as ordinary text.
    if (S.compare(At, 2, "=?") != 0)
        return std::nullopt;
    const size_t q1 = S.find('?', At + 2);
    // The charset runs to the first "?", so it cannot contain one. The encoding letter must be
    // followed by a second "?", and q1 + 3 >= size rejects a word that stops right there.
    if (q1 == std::string::npos || q1 + 3 >= S.size() || S[q1 + 2] != '?')
        return std::nullopt;
    const char kind = S[q1 + 1];
    // The text ends at the first "?=" after the second "?". For "=?x?Q?a_b?=" the text is "a_b",
    // which decodes to "a b".
    const size_t close = S.find("?=", q1 + 3);
    if (close == std::string::npos)
        return std::nullopt;
    const std::string text = S.substr(q1 + 3, close - q1 - 3);
    // A blank inside the text means the match ran across separate words, so no encoded word is
    // found.
    if (text.find_first_of(" \t") != std::string::npos)
        return std::nullopt;
    std::optional<std::string> decoded;
    if (kind == 'B' || kind == 'b') {
        decoded = DecodeBase64(text);
    } else if (kind == 'Q' || kind == 'q') {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '_') {
                out += ' ';
            } else if (text[i] == '=') {
                // An "=" needs two hex digits after it. A trailing "=4" or an "=G1" fails the
                // whole word.
                if (i + 2 >= text.size())
                    return std::nullopt;
                const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
                if (hi < 0 || lo < 0)
                    return std::nullopt;
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                out += text[i];
            }
        }
        decoded = out;
    }
    // An encoding letter other than B or Q leaves decoded empty, so End is set only for a word
    // that decoded.
    if (decoded)
        End = close + 2;
    return decoded;
}

}  // namespace

std::optional<std::string> DecodeBase64(const std::string& Text)
{
    std::string out;
    uint32_t bits = 0;
    int count = 0, padding = 0;
    for (char c : Text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        // Padding is only counted. Any digit after an "=" fails just below, so padding can only
        // come last.
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = Base64Value(c);
        if (v < 0 || padding > 0)
            return std::nullopt;
        // Four 6-bit digits fill 24 bits, which become three bytes.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out += static_cast<char>((bits >> 16) & 0xFF);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // A lone leftover digit carries fewer than 8 bits and is refused. Otherwise the leftover
    // digits and the "=" signs together must fill a group of four, so "QQ" fails and "QQ==" yields
    // one byte.
    if (count == 1 || (count + padding) % 4 != 0)
        return std::nullopt;
    // Two leftover digits hold 12 bits: the top 8 form a byte and the low 4 are filler.
    if (count == 2)
        out += static_cast<char>((bits >> 4) & 0xFF);
    // Three leftover digits hold 18 bits: two bytes, shifted past 2 filler bits.
    if (count == 3) {
        out += static_cast<char>((bits >> 10) & 0xFF);
        out += static_cast<char>((bits >> 2) & 0xFF);
    }
    return out;
}

std::optional<std::string> DecodeQuotedPrintable(const std::string& Text)
{
    std::string out;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find("\r\n", start);
        const bool hardBreak = end != std::string::npos;
        if (!hardBreak)
            end = Text.size();
        std::string line = Text.substr(start, end - start);
        // Trailing blanks are dropped before the soft-break test, so "abc= " still ends in "=" and
        // joins the next line.
        while (!line.empty() && IsWsp(line.back()))
            line.pop_back();
        bool soft = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '=') {
                out += line[i];
                continue;
            }
            // An "=" that is the last character of the line is a soft break, so "a=\r\nb" decodes
            // to "ab".
            if (i + 1 == line.size()) {
                soft = true;
                break;
            }
            // Here the "=" has exactly one character after it, which is too few for a hex pair.
            if (i + 2 >= line.size())
                return std::nullopt;
            const int hi = HexValue(line[i + 1]), lo = HexValue(line[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (hardBreak && !soft)
            out += "\r\n";
        start = hardBreak ? end + 2 : end;
    }
    return out;
}

std::string DecodeHeaderValue(const std::string& Value)
{
    std::string out;
    std::string pendingBlanks;   // blanks after an encoded word, dropped if another follows
    bool afterWord = false;
    for (size_t i = 0; i < Value.size();) {
        size_t end = 0;
        // An encoded word is recognised only at the start or after a blank, "(" or quote. A word
        // that directly follows another word's "?=" is read as plain text.
        const bool wordStart = i == 0 || IsWsp(Value[i - 1]) || Value[i - 1] == '(' || Value[i - 1] == '"';
        if (wordStart) {
            if (auto word = EncodedWordAt(Value, i, end)) {
                // Blanks held between two encoded words are discarded, so "=?a?Q?x?= =?a?Q?y?="
                // gives "xy".
                if (!afterWord)
                    out += pendingBlanks;
                pendingBlanks.clear();
                out += *word;
                afterWord = true;
                i = end;
                continue;
            }
        }
        // Blanks after an encoded word are held until it is known whether another encoded word
        // follows.
        if (IsWsp(Value[i]) && afterWord) {
            pendingBlanks += Value[i++];
            continue;
        }
        // Ordinary text releases the held blanks, so "=?a?Q?x?= y" keeps its space as "x y".
        out += pendingBlanks;
        pendingBlanks.clear();
        afterWord = false;
        out += Value[i++];
    }
    return out + pendingBlanks;
}
