// Splitting one typed recipient entry into its addresses.
#pragma once

#include <string>
#include <vector>

// The addresses of one entry as users type them: split at commas and semicolons
// that stand outside quotes, angle brackets and comments; each piece without its
// surrounding blanks, empty pieces dropped. "A <a@x>, b@y" gives "A <a@x>" and "b@y".
std::vector<std::string> SplitRecipients(const std::string& Entry);
