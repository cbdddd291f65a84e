// What Python's email package (policy.default) reads from a stored message: the
// view of a mail reader, to compare with what was sent.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct TReadMessage {
    using TAddress = std::pair<std::string, std::string>;   // display name, address
    std::string Subject, Date, MessageID, Body;             // Body: line ends as "\n"
    std::vector<TAddress> From, To, Cc, Bcc, ReplyTo;
    std::vector<std::pair<std::string, std::string>> Attachments;   // file name, bytes
    std::vector<std::string> Defects;                       // the parser's complaints
    size_t LongestLine = 0;                                  // in octets, without the line end
};

// Runs /usr/bin/python3 on the file; throws std::runtime_error when it fails.
TReadMessage ReadWithPythonEmail(const std::string& File);
