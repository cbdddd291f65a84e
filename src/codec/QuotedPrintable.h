// Quoted-printable (RFC 2045) for text parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One text line (without its line end) as quoted-printable lines of at most 76
// characters; every line but the last ends in a soft line break "=".
std::vector<std::string> QuotedPrintableLines(std::string_view Line);
