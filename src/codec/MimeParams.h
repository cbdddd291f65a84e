// Parameters of MIME header fields (a file name in Content-Type and Content-Disposition).
#pragma once

#include <string>

// Value as a quoted string: `"` and `\` escaped with a backslash.
std::string QuotedValue(const std::string& Value);

// `; Name="value"` for a 7-bit value. For an 8-bit value, RFC 2231 continuations in
// the charset CharsetOf gives, one per folded line ("; Name*0*=utf-8''...") when
// Extended, else (for readers that know only the older form) encoded words in quotes.
std::string FileNameParameter(const std::string& Name, const std::string& Value, bool Extended,
                              const std::string& Configured);
