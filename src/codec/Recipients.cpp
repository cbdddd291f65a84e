/*
 * Splits one typed recipient entry at commas and semicolons that stand outside quoted strings,
 * angle brackets and comments. SplitRecipients walks the entry once, tracking those three states,
 * and copies every character except the separators it splits at; take trims each piece and drops
 * empty ones.
 */
#include "Recipients.h"

namespace {

std::string Trimmed(const std::string& Text)
{
    const size_t first = Text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return Text.substr(first, Text.find_last_not_of(" \t") - first + 1);
}

} // namespace

std::vector<std::string> SplitRecipients(const std::string& Entry)
{
    std::vector<std::string> result;
    auto take = [&result](const std::string& piece) {
        std::string trimmed = Trimmed(piece);
        if (!trimmed.empty())
            result.push_back(std::move(trimmed));
    };
    std::string piece;
    bool quoted = false, angle = false;
    int comment = 0;   // comments nest
    for (size_t i = 0; i < Entry.size(); ++i) {
        const char c = Entry[i];
        // Inside quotes or comments a backslash and the character after it are copied together, so
        // an escaped quote or parenthesis leaves the state unchanged; a trailing lone backslash is
        // copied as an ordinary character.
        if ((quoted || comment > 0) && c == '\\' && i + 1 < Entry.size()) {
            piece += c;
            piece += Entry[++i];
            continue;
        }
        if (quoted) {
            quoted = c != '"';
        } else if (comment > 0) {
            // An unmatched '(' keeps comment above zero to the end, so no later separator splits.
            comment += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (angle) {
            angle = c != '>';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '<') {
            angle = true;
        } else if (c == ',' || c == ';') {
            take(piece);
            piece.clear();
            continue;
        }
        piece += c;
    }
    take(piece);
    return result;
}
