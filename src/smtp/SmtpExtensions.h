// What a server announces in its EHLO reply, and the rules the EHLO dialogue
// derives from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TCapabilities {
public:
    // The lines of a positive EHLO reply, each as read (line end included); the
    // first one names the server and is not a keyword.
    static TCapabilities Parse(const std::vector<std::string>& ReplyLines);

    bool Has(const std::string& Keyword) const;   // Keyword in upper case
    std::string Parameters(const std::string& Keyword) const;
    // The SIZE limit in octets; 0 when the server names none.
    int64_t SizeLimit() const;
    // The AUTH mechanisms in the server's order, upper case, without repeats.
    std::vector<std::string> AuthMechanisms() const;

private:
    std::map<std::string, std::string> FKeywords;   // keyword -> its parameters
};

// The login mechanism to use: Wanted (any case) when the server offers it, else
// with Wanted empty the first of SCRAM-SHA-256, PLAIN, LOGIN that it offers; ""
// when there is none.
std::string ChooseMechanism(const std::vector<std::string>& Offered, const std::string& Wanted);

bool IsAscii(const std::string& Text);
