/*
 * Turns header text into RFC 2047 "B" encoded words and RFC 5322 phrases. CharsetOf chooses the
 * label: the configured charset for 7-bit text, utf-8 for valid UTF-8, otherwise a single-byte
 * charset. EncodedWords Base64-encodes the bytes into words of at most 75 characters.
 * UnstructuredValue and PhraseOf join those words, with a fold or a blank between them. 7-bit
 * input passes through both unchanged, except that PhraseOf quotes a name that holds specials.
 */
#include "EncodedWords.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr size_t MaxWord = 75;

// Length of the UTF-8 sequence that starts with Lead, 0 when Lead cannot start one.
size_t SequenceLength(unsigned char Lead)
{
    if (Lead < 0x80)
        return 1;
    if (Lead >= 0xC2 && Lead <= 0xDF)
        return 2;
    if (Lead >= 0xE0 && Lead <= 0xEF)
        return 3;
    if (Lead >= 0xF0 && Lead <= 0xF4)
        return 4;
    // This covers 0x80-0xBF (continuation bytes), 0xC0 and 0xC1 (which only begin overlong forms)
    // and 0xF5 upward.
    return 0;
}

bool IsContinuation(unsigned char C)
{
    return (C & 0xC0) == 0x80;
}

std::string Lower(std::string Text)
{
    std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return Text;
}

std::string Base64(std::string_view Bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < Bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, Bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(Bytes[i + k]) : 0u);
        // Each group of n input bytes gives n+1 alphabet characters and is padded with '=' to
        // four. For example, one byte "A" gives "QQ==".
        for (size_t k = 0; k < 4; ++k)
            out += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// A name the user already wrote as one quoted string is kept as written.
bool IsQuotedString(const std::string& Name)
{
    if (Name.size() < 2 || Name.front() != '"' || Name.back() != '"')
        return false;
    size_t i = 1;
    while (i < Name.size() - 1) {
        if (Name[i] == '"')
            return false;
        // A backslash takes the next character with it, so an escaped quote inside the name does
        // not end the string.
        i += Name[i] == '\\' ? 2 : 1;
    }
    return i == Name.size() - 1;   // else the closing quote was escaped
}

} // namespace

bool IsSevenBit(std::string_view Text)
{
    return std::all_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsUtf8(std::string_view Text)
{
    for (size_t i = 0; i < Text.size();) {
        const auto lead = static_cast<unsigned char>(Text[i]);
        const size_t n = SequenceLength(lead);
        if (n == 0 || i + n > Text.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if (!IsContinuation(static_cast<unsigned char>(Text[i + k])))
                return false;
        if (n >= 3) {
            const auto second = static_cast<unsigned char>(Text[i + 1]);
            if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)   // overlong, surrogate
                || (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))   // overlong, too high
                return false;
        }
        i += n;
    }
    return true;
}

std::string CharsetOf(std::string_view Text, const std::string& Configured)
{
    if (IsSevenBit(Text))
        return Configured;
    if (IsUtf8(Text))
        return "utf-8";
    // The check is case-blind, so "UTF-8" and "US-ASCII" are treated the same as their lower-case
    // forms.
    const std::string configured = Lower(Configured);
    if (!configured.empty() && configured != "us-ascii" && configured != "utf-8")
        return Configured;
    return "iso-8859-1";
}

std::vector<std::string> EncodedWords(std::string_view Text, const std::string& Charset)
{
    // With "utf-8" the opening "=?utf-8?B?" is 10 characters. That leaves (75-10-2)/4 = 15 Base64
    // groups, which is 45 bytes per word and 72 characters in all. A charset name too long to
    // leave room gives no words.
    const std::string open = "=?" + Charset + "?B?";
    // Whole groups of three bytes fit between the word's delimiters.
    const size_t room = MaxWord > open.size() + 2 ? (MaxWord - open.size() - 2) / 4 * 3 : 0;
    const bool utf8 = Lower(Charset) == "utf-8";
    std::vector<std::string> words;
    for (size_t at = 0; at < Text.size() && room > 0;) {
        size_t end = std::min(Text.size(), at + room);
        if (utf8) {
            // Steps back over continuation bytes so that each word ends where a character begins
            // and no character is split between two words.
            while (end > at && end < Text.size() && IsContinuation(static_cast<unsigned char>(Text[end])))
                --end;
            if (end == at)   // not UTF-8 after all: never loop without progress
                end = std::min(Text.size(), at + room);
        }
        words.push_back(open + Base64(Text.substr(at, end - at)) + "?=");
        at = end;
    }
    return words;
}

std::string UnstructuredValue(const std::string& Value, const std::string& Configured)
{
    if (IsSevenBit(Value))
        return Value;
    std::string result;
    for (const std::string& word : EncodedWords(Value, CharsetOf(Value, Configured)))
        result += (result.empty() ? "" : "\r\n ") + word;
    return result;
}

std::string PhraseOf(const std::string& Name, const std::string& Configured)
{
    if (!IsSevenBit(Name)) {
        std::string result;
        for (const std::string& word : EncodedWords(Name, CharsetOf(Name, Configured)))
            result += (result.empty() ? "" : " ") + word;
        return result;
    }
    // These are the RFC 5322 specials. A name holding none of them, or already written as one
    // quoted string, needs no quoting.
    if (Name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos || IsQuotedString(Name))
        return Name;
    std::string quoted = "\"";
    for (char c : Name) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}
