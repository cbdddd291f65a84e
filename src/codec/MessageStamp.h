// The Date and Message-ID values of a new message.
#pragma once

#include <ctime>
#include <string>

// When in the local time zone, RFC 5322 form: "Sun, 13 Dec 2026 03:04:05 +0100".
std::string MessageDate(std::time_t When);

// The domain part of a Message-ID: the sender address's domain when it has one
// that can stand there, else the host name, else "localhost".
std::string MessageIDDomain(const std::string& SenderAddress, const std::string& HostName);

// "<unique@Domain>": the time, the process and 64 random bits make the left part.
std::string NewMessageID(const std::string& Domain);
