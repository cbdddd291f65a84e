/*
 * Encodes one text line as quoted-printable and breaks it into lines of at most MaxLine
 * characters. TokenOf turns each byte into itself or an =XX escape, and QuotedPrintableLines packs
 * whole tokens, so an escape is never split across a soft break.
 */
#include "QuotedPrintable.h"

namespace {

constexpr size_t MaxLine = 76;

std::string TokenOf(unsigned char C, bool Last)
{
    // A space or tab is escaped only as the line's last byte, because trailing blanks on a line
    // may be removed in transport.
    const bool literal = (C >= 33 && C <= 126 && C != '=') || ((C == ' ' || C == '\t') && !Last);
    if (literal)
        return std::string(1, static_cast<char>(C));
    static constexpr char hex[] = "0123456789ABCDEF";
    return {'=', hex[C >> 4], hex[C & 15]};
}

} // namespace

std::vector<std::string> QuotedPrintableLines(std::string_view Line)
{
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < Line.size(); ++i) {
        const bool last = i + 1 == Line.size();
        const std::string token = TokenOf(static_cast<unsigned char>(Line[i]), last);
        // A soft break takes one character; the last token may use that room.
        const size_t room = last ? MaxLine : MaxLine - 1;
        if (lines.back().size() + token.size() > room) {
            lines.back() += '=';
            lines.emplace_back();
        }
        lines.back() += token;
    }
    return lines;
}
