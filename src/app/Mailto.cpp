/*
 * Parses a mailto link into recipient lists, subject and body, and turns a recipient field's text
 * back into those lists. Decoding goes from percent escapes to bytes, then from bytes to valid
 * UTF-8, then applies the field's own rule: addresses through SplitRecipients, a subject onto one
 * line, a body to LF breaks.
 */
#include "app/Mailto.h"

#include "codec/Recipients.h"

#include <algorithm>
#include <cstdint>

namespace {

const std::string Scheme = "mailto:";

char Lower(char C)
{
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

std::string LowerCase(std::string S)
{
    for (char& c : S)
        c = Lower(c);
    return S;
}

bool StartsWithNoCase(const std::string& S, const std::string& LowerPrefix)
{
    // Only S's prefix is lowered, so LowerPrefix must already be lower case.
    return S.size() >= LowerPrefix.size() && LowerCase(S.substr(0, LowerPrefix.size())) == LowerPrefix;
}

int HexValue(char C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    const char lower = Lower(C);
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at S[I], or 0 when there is none.
size_t Utf8Length(const std::string& S, size_t I)
{
    const auto byte = [&S](size_t K) { return static_cast<uint8_t>(S[K]); };
    const uint8_t b = byte(I);
    size_t n = 0;
    // Example: E0 80 80 is rejected because E0 raises low to A0, which keeps overlong forms out.
    uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        n = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0)
            low = 0xA0;  // no overlong forms
        if (b == 0xED)
            high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0)
            low = 0x90;
        if (b == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else
        return 0;
    // The length test comes first, so no byte past the end is read.
    if (I + n > S.size() || byte(I + 1) < low || byte(I + 1) > high)
        return 0;
    for (size_t k = 2; k < n; ++k)
        if (byte(I + k) < 0x80 || byte(I + k) > 0xBF)
            return 0;
    return n;
}

// Bytes that are not UTF-8 become U+FFFD, one for each byte that starts no sequence.
std::string ValidUtf8(const std::string& S)
{
    std::string out;
    for (size_t i = 0; i < S.size();) {
        const size_t n = Utf8Length(S, i);
        if (n == 0) {
            // Decoding restarts at the next byte: E2 82 followed by A gives two replacements and
            // then A, since 82 starts no sequence.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(S, i, n);
            i += n;
        }
    }
    return out;
}

std::string PercentDecoded(const std::string& S)
{
    std::string bytes;
    for (size_t i = 0; i < S.size(); ++i) {
        // Example: "%41" becomes A and skips its two digits; "%4" at the end, or "%G1", is copied
        // as it stands.
        const int high = S[i] == '%' && i + 2 < S.size() ? HexValue(S[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(S[i + 2]) : -1;
        if (low >= 0) {
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
        } else
            bytes += S[i];
    }
    return ValidUtf8(bytes);
}

// The addresses are split as typed recipient entries are.
void AddAddresses(std::vector<std::string>& List, const std::string& Decoded)
{
    for (auto& address : SplitRecipients(Decoded))
        List.push_back(std::move(address));
}

std::string WithLineFeeds(const std::string& S)
{
    std::string out;
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] != '\r')
            out += S[i];
        else {
            out += '\n';
            // Example: "a\r\nb\rc" becomes "a\nb\nc": a CR LF pair gives one break, and a lone CR
            // gives one too.
            if (i + 1 < S.size() && S[i + 1] == '\n')
                ++i;
        }
    }
    return out;
}

// A subject is one header line: its line breaks become blanks.
std::string OneLine(std::string S)
{
    std::replace_if(S.begin(), S.end(), [](char C) { return C == '\r' || C == '\n'; }, ' ');
    return S;
}

void ReadField(TMailto& Mail, const std::string& Field, bool& HaveSubject, bool& HaveBody)
{
    const auto eq = Field.find('=');
    if (eq == std::string::npos)
        return;
    // The name is lowered after decoding, so an encoded or upper-case name matches too.
    const std::string name = LowerCase(PercentDecoded(Field.substr(0, eq)));
    const std::string value = PercentDecoded(Field.substr(eq + 1));
    if (name == "to")
        AddAddresses(Mail.To, value);
    else if (name == "cc")
        AddAddresses(Mail.Cc, value);
    else if (name == "bcc")
        AddAddresses(Mail.Bcc, value);
    else if (name == "subject" && !HaveSubject) {
        Mail.Subject = OneLine(value);
        HaveSubject = true;
    } else if (name == "body" && !HaveBody) {
        Mail.Body = WithLineFeeds(value);
        HaveBody = true;
    }
}

} // namespace

bool IsMailto(const std::string& Argument)
{
    return StartsWithNoCase(Argument, Scheme);
}

TMailto ParseMailto(const std::string& Link)
{
    TMailto mail;
    // Without the scheme, the whole text is read as the part after it.
    const std::string rest = IsMailto(Link) ? Link.substr(Scheme.size()) : Link;
    const auto query = rest.find('?');
    AddAddresses(mail.To, PercentDecoded(rest.substr(0, query)));
    if (query == std::string::npos)
        return mail;
    bool haveSubject = false, haveBody = false;
    // Splits on "&"; a trailing "&" or "?" yields an empty field, which has no "=" and is skipped.
    size_t start = query + 1;
    while (start <= rest.size()) {
        const auto end = std::min(rest.find('&', start), rest.size());
        ReadField(mail, rest.substr(start, end - start), haveSubject, haveBody);
        start = end + 1;
    }
    return mail;
}

namespace {

const std::string CcPrefix = "cc:";
const std::string BccPrefix = "bcc:";

} // namespace

std::string RecipientFieldText(const TMailto& Mail)
{
    std::string text;
    const auto add = [&text](const std::string& Line) {
        if (!text.empty())
            text += '\n';
        text += Line;
    };
    for (const auto& a : Mail.To)
        add(a);
    for (const auto& a : Mail.Cc)
        add("Cc: " + a);
    for (const auto& a : Mail.Bcc)
        add("Bcc: " + a);
    return text;
}

TRecipientLines SortRecipientLines(const std::vector<std::string>& Lines)
{
    TRecipientLines sorted;
    for (const auto& line : Lines) {
        // The "Cc: " and "Bcc: " lines made by RecipientFieldText come back here: the prefix is
        // matched in any case, and the rest of the line is split by SplitRecipients.
        if (StartsWithNoCase(line, CcPrefix))
            AddAddresses(sorted.Cc, line.substr(CcPrefix.size()));
        else if (StartsWithNoCase(line, BccPrefix))
            AddAddresses(sorted.Bcc, line.substr(BccPrefix.size()));
        else
            sorted.To.push_back(line);
    }
    return sorted;
}
