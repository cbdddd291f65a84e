// The two sender accounts kept in "quillpost.ini", read the same way by the compose
// window and by the headless sender.
#pragma once

#include "rtl/IniFile.h"

#include <cstdint>
#include <string>

class TNMSMTP;
enum TSecurity : uint8_t;

struct TAccount {
    std::string Name;        // sender name
    std::string UserID;      // sent after HELO
    std::string MailServer;  // host, or host:port
    std::string ReplyTo;     // sender address
};

// "account1" for index 0, "account2" for any other.
std::string AccountSection(int AccountIndex);
// The display name shown in the account combo ("UnNamed 1" / "UnNamed 2" when absent).
std::string AccountDisplayName(const TIniFile& Ini, int AccountIndex);
// The account's values; each missing key reads as "none".
TAccount ReadAccount(const TIniFile& Ini, int AccountIndex);
// Loads an account into the component: the host as written, user id, sender name and
// address, and the reply-to address (the sender address).
void ApplyAccount(TNMSMTP& Smtp, const TAccount& Account);

// A host written "name:port" or "[address]:port" names its port; "[address]", an IPv6
// address written bare and anything else are a plain host on DefaultPort.
void SplitHost(const std::string& Written, std::string& Name, int& Port, int DefaultPort = 25);
// The port used when the host names none: 587 for STARTTLS, 465 for TLS, else 25.
int DefaultPort(TSecurity Security);

// The folder that holds "quillpost.ini" (with a trailing "/"): the executable's folder when
// the user can write it, owns it, and it is no folder of installed programs (/usr/bin and the
// like, or the install prefix's bin folder); else the per-user folder
// ($XDG_CONFIG_HOME/quillpost, usually ~/.config/quillpost), created when missing.
std::string ProfileDir(const std::string& ExePath);
