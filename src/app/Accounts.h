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
    std::string AccountName; // shown in the account combo
    // Secure submission; absent from the profile, the plain HELO dialogue as always.
    TSecurity Security{};    // "security": none, starttls or tls; absent or empty: HELO
    std::string Login;       // "login": empty = no login
    bool KeepPassword = false; // "keyring=yes": the password is kept in the desktop keyring
    std::string Mechanism;   // "mechanism": empty = the best both sides have
    std::string Fingerprint; // "fingerprint": SHA-256 pin of the server certificate
};

// "account1" for index 0, "account2" for any other.
std::string AccountSection(int AccountIndex);
// The display name shown in the account combo ("UnNamed 1" / "UnNamed 2" when absent).
std::string AccountDisplayName(const TIniFile& Ini, int AccountIndex);
// The account's values; each missing key of the first five reads as "none", a missing key of
// the secure-submission ones as its default. A value that none of those keys takes raises
// "Unknown value in [account1]: security=ssl".
TAccount ReadAccount(const TIniFile& Ini, int AccountIndex);
// The one account writer: the first five keys always, in the order the window always wrote
// them; each secure-submission key only when it is set or already in the file, so a profile
// that never asked for them keeps its bytes.
void WriteAccount(TIniFile& Ini, int AccountIndex, const TAccount& Account);
// Loads an account into the component: the host as written, user id, sender name and
// address, the reply-to address (the sender address), the security, login, mechanism and
// pin; a password from another account is forgotten.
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
