// A mailto: link as a desktop hands it to the program (RFC 6068), and the recipient field's
// "Cc:" / "Bcc:" lines that carry its copy addresses into the compose window.
#pragma once

#include <string>
#include <vector>

struct TMailto {
    std::vector<std::string> To;
    std::vector<std::string> Cc;
    std::vector<std::string> Bcc;
    std::string Subject;
    std::string Body;  // line breaks as "\n"
};

// True when Argument begins with "mailto:" in any case.
bool IsMailto(const std::string& Argument);

// Reads a mailto: link. Addresses and values are percent-decoded as UTF-8 (a sequence that is
// not UTF-8 becomes U+FFFD; a "%" without two hex digits stays as written); the addresses
// before "?" and those of "to=" fields are split as typed recipients are (SplitRecipients);
// "subject",
// "body", "cc" and "bcc" are read, field names in any case, other fields are ignored; the
// first subject and body count.
TMailto ParseMailto(const std::string& Link);

// The recipient field's text for a link: one line per address, copies as "Cc: " and blind
// copies as "Bcc: " lines after the plain recipients.
std::string RecipientFieldText(const TMailto& Mail);

// A recipient field's lines sorted into the three lists: a line that begins with "cc:" or
// "bcc:" (any case) gives copies or blind copies to the addresses after it (SplitRecipients);
// every other line is a plain recipient, as written.
struct TRecipientLines {
    std::vector<std::string> To;
    std::vector<std::string> Cc;
    std::vector<std::string> Bcc;
};
TRecipientLines SortRecipientLines(const std::vector<std::string>& Lines);
