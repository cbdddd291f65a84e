// Non-ASCII text in header fields: the charset that labels 8-bit text, RFC 2047
// encoded words, and display names written as RFC 5322 phrases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

bool IsSevenBit(std::string_view Text);
// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view Text);

// The charset that labels Text. 7-bit text keeps the configured charset. 8-bit text
// is never us-ascii: valid UTF-8 is "utf-8"; other 8-bit text is read in the configured
// charset when that names a single-byte one (neither us-ascii nor utf-8, not empty),
// else as "iso-8859-1", the legacy reading most such text was written in.
std::string CharsetOf(std::string_view Text, const std::string& Configured);

// Text as RFC 2047 "B" encoded words, each at most 75 characters. In UTF-8 a word
// ends only between characters; other charsets are split between bytes.
std::vector<std::string> EncodedWords(std::string_view Text, const std::string& Charset);

// An unstructured field value (a subject): as it is when 7-bit, else encoded words
// in the charset CharsetOf gives, one word per folded line.
std::string UnstructuredValue(const std::string& Value, const std::string& Configured);

// A display name as a phrase: as it is when it is 7-bit and holds no RFC 5322
// special; a quoted string when it holds specials; encoded words when it is 8-bit.
std::string PhraseOf(const std::string& Name, const std::string& Configured);
