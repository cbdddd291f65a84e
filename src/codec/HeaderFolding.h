// Folding header fields so that no line exceeds 998 octets (RFC 5322 2.1.1).
#pragma once

#include <string>
#include <vector>

constexpr size_t MaxHeaderLine = 998;

// "Name: " and the items joined by ",". When that line would be longer than 998
// octets, it is folded between items, each line filled up to 78 characters.
std::string AddressListLine(const std::string& Name, const std::vector<std::string>& Items);

// A header line longer than 998 octets folded before blanks, each line filled up
// to 78 characters where the blanks allow; a shorter line is returned as it is.
std::string FoldedAtBlanks(const std::string& Line);
