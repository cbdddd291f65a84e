// Decoders the fuzz targets read messages back with, written from the RFCs and kept apart
// from the code under test: Base64 and quoted-printable (RFC 2045), encoded words (RFC 2047).
#pragma once

#include <optional>
#include <string>

// Base64 with line breaks and blanks ignored; nothing on a character outside the alphabet.
std::optional<std::string> DecodeBase64(const std::string& Text);
// Quoted-printable text with CR LF line ends: soft breaks removed, blanks at line ends
// dropped as a decoder must; nothing on a malformed "=".
std::optional<std::string> DecodeQuotedPrintable(const std::string& Text);
// An unfolded header value with its encoded words decoded (B or Q, any charset, the bytes
// kept as they are); blanks between two adjacent encoded words are dropped.
std::string DecodeHeaderValue(const std::string& Value);
