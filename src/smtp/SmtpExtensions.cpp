/*
 * Parses the lines of an EHLO reply into a map from upper-case keyword to its space-joined
 * parameters, and answers questions from that map: whether a keyword is present, its raw
 * parameters, the SIZE limit and the AUTH mechanisms. Parse must run first, because the other
 * members only read the map it fills. ChooseMechanism picks a login mechanism from the mechanism
 * list, and IsAscii tests for 7-bit text.
 */
#include "SmtpExtensions.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Upper(std::string Text)
{
    for (char& c : Text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Text;
}

std::string Trimmed(const std::string& Text)
{
    const char* blanks = " \t\r\n";
    size_t first = Text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    // first was found, so find_last_not_of cannot be npos here, and the length counts both ends: "
    // AB \r\n" gives first 2, last 3, so substr(2, 2) is "AB".
    return Text.substr(first, Text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> Words(const std::string& Text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = Text.find_first_not_of(' ', at)) != std::string::npos) {
        // The last word has no following blank, so find gives npos and min clamps it to the end of
        // the text.
        size_t end = std::min(Text.find(' ', at), Text.size());
        words.push_back(Text.substr(at, end - at));
        at = end;
    }
    return words;
}

}  // namespace

TCapabilities TCapabilities::Parse(const std::vector<std::string>& ReplyLines)
{
    TCapabilities result;
    // Starts at 1 to skip the greeting line.
    for (size_t i = 1; i < ReplyLines.size(); ++i) {
        // Dropping four characters removes the reply code and its separator ("250-" or "250 "):
        // "250-SIZE 35882577\r\n" becomes "SIZE 35882577". A line of four characters or fewer
        // becomes empty and is skipped.
        const std::string line = Trimmed(ReplyLines[i].size() > 4 ? ReplyLines[i].substr(4) : "");
        if (line.empty())
            continue;
        size_t blank = line.find(' ');
        std::string keyword = Upper(line.substr(0, blank));
        std::string parameters = blank == std::string::npos ? "" : Trimmed(line.substr(blank + 1));
        // Older servers also announce "AUTH=LOGIN PLAIN": the same mechanisms.
        if (keyword.rfind("AUTH=", 0) == 0) {
            // Since the keyword was upper-cased, "AUTH=login PLAIN" gives keyword "AUTH=LOGIN" and
            // parameters "PLAIN", which become "LOGIN PLAIN" under "AUTH".
            parameters = keyword.substr(5) + (parameters.empty() ? "" : " " + parameters);
            keyword = "AUTH";
        }
        std::string& known = result.FKeywords[keyword];
        // A repeated keyword appends its parameters, with a single blank only when both sides are
        // non-empty: "AUTH PLAIN" then "AUTH=LOGIN" give "PLAIN LOGIN".
        known += (known.empty() || parameters.empty() ? "" : " ") + parameters;
    }
    return result;
}

bool TCapabilities::Has(const std::string& Keyword) const
{
    return FKeywords.count(Keyword) > 0;
}

std::string TCapabilities::Parameters(const std::string& Keyword) const
{
    auto found = FKeywords.find(Keyword);
    return found == FKeywords.end() ? "" : found->second;
}

int64_t TCapabilities::SizeLimit() const
{
    const std::string value = Parameters("SIZE");
    // At most 18 digits keeps stoll within int64_t range. Any other character, as in "10M", gives
    // 0.
    if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), ::isdigit))
        return 0;
    return std::stoll(value);
}

std::vector<std::string> TCapabilities::AuthMechanisms() const
{
    std::vector<std::string> result;
    for (const std::string& word : Words(Upper(Parameters("AUTH"))))
        if (std::find(result.begin(), result.end(), word) == result.end())
            result.push_back(word);
    return result;
}

std::string ChooseMechanism(const std::vector<std::string>& Offered, const std::string& Wanted)
{
    auto offered = [&](const std::string& Name) {
        return std::find(Offered.begin(), Offered.end(), Name) != Offered.end();
    };
    if (!Wanted.empty())
        return offered(Upper(Wanted)) ? Upper(Wanted) : "";
    for (const char* best : {"SCRAM-SHA-256", "PLAIN", "LOGIN"})
        if (offered(best))
            return best;
    return "";
}

bool IsAscii(const std::string& Text)
{
    // The cast matters because char may be signed, which would make bytes of 0x80 and above
    // negative.
    return std::all_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
