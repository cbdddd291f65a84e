// The client side of the SMTP tests: a component aimed at a scripted server, the message
// most tests send, and the record of a component's events.
#pragma once

#include "SmtpServer.h"

#include "smtp/NMsmtp.h"

#include <cstdint>
#include <string>
#include <vector>

// Loopback, the server's port, the time limit and the account's user id.
void Aim(TNMSMTP& Smtp, uint16_t Port, int32_t TimeOut = 300, const std::string& UserID = "tester");

// From me@here to you@there, subject "Hi", one body line "hello".
void FillMessage(TPostMessage& Message);

// Every event of a component in order, as "Name" or "Name argument"; packets sent one
// after another count once.
class TEventRecord {
public:
    void Watch(TNMSMTP& Smtp);
    std::vector<std::string> Events;
};
