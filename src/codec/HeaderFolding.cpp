#include "HeaderFolding.h"

namespace {

constexpr size_t FillTo = 78;

// Length of the last physical line of Text.
size_t LastLineLength(const std::string& Text)
{
    const size_t lf = Text.rfind('\n');
    return lf == std::string::npos ? Text.size() : Text.size() - lf - 1;
}

} // namespace

std::string AddressListLine(const std::string& Name, const std::vector<std::string>& Items)
{
    std::string line = Name + ": ";
    for (size_t i = 0; i < Items.size(); ++i)
        line += (i > 0 ? "," : "") + Items[i];
    if (line.size() <= MaxHeaderLine)
        return line;
    line = Name + ": ";
    for (size_t i = 0; i < Items.size(); ++i) {
        if (i > 0)
            line += LastLineLength(line) + 1 + Items[i].size() > FillTo ? ",\r\n " : ",";
        line += Items[i];
    }
    return line;
}

std::string FoldedAtBlanks(const std::string& Line)
{
    if (Line.size() <= MaxHeaderLine)
        return Line;
    std::string result;
    size_t start = 0;
    // Each piece runs from a blank (or the start) to the next blank; a fold goes before a piece.
    while (start < Line.size()) {
        size_t next = Line.find_first_of(" \t", start + 1);
        if (next == std::string::npos)
            next = Line.size();
        const std::string piece = Line.substr(start, next - start);
        const bool fold = start > 0 && LastLineLength(result) + piece.size() > FillTo
                       && piece.find_first_not_of(" \t") != std::string::npos;
        if (fold)
            result += "\r\n";
        result += piece;
        start = next;
    }
    return result;
}
