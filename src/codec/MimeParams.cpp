/*
 * Builds the file-name parameter of a MIME header field from a raw value. FileNameParameter picks
 * one of three forms: a quoted string for 7-bit values, encoded words inside quotes when Extended
 * is false, or RFC 2231 numbered continuations, each on its own folded line, in which
 * IsAttributeChar decides which bytes stay literal and which are percent-encoded.
 */
#include "MimeParams.h"

#include "EncodedWords.h"

#include <string_view>

namespace {

// Percent-encoded characters per continuation, so that each line stays short.
constexpr size_t SectionRoom = 54;

// Printable ASCII other than space and the listed specials; the list also holds *, ' and %, which
// carry meaning inside an extended value.
bool IsAttributeChar(unsigned char C)
{
    return C > 32 && C < 127 && std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(C))
                                    == std::string_view::npos;
}

} // namespace

std::string QuotedValue(const std::string& Value)
{
    std::string quoted = "\"";
    for (char c : Value) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string FileNameParameter(const std::string& Name, const std::string& Value, bool Extended,
                              const std::string& Configured)
{
    if (IsSevenBit(Value))
        return "; " + Name + "=" + QuotedValue(Value);
    const std::string charset = CharsetOf(Value, Configured);
    if (!Extended) {
        std::string words;
        for (const std::string& word : EncodedWords(Value, charset))
            words += (words.empty() ? "" : " ") + word;
        return ";\r\n " + Name + "=\"" + words + "\"";
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    // Only section 0 carries the charset'' prefix: section starts with it and flush empties it.
    std::string section = charset + "''";
    int number = 0;
    auto flush = [&] {
        result += ";\r\n " + Name + "*" + std::to_string(number++) + "*=" + section;
        section.clear();
    };
    const bool utf8 = charset == "utf-8";
    for (size_t i = 0; i < Value.size(); ++i) {
        const auto c = static_cast<unsigned char>(Value[i]);
        // A section ends only before the first byte of a character.
        const bool starts = !utf8 || (c & 0xC0) != 0x80;
        if (starts && section.size() >= SectionRoom)
            flush();
        if (IsAttributeChar(c))
            section += static_cast<char>(c);
        else
            section += {'%', hex[c >> 4], hex[c & 15]};
    }
    flush();
    return result;
}
