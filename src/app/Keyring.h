// An account's password in the desktop keyring (the Secret Service or KWallet), never in the
// profile file. Each call waits for the keyring's answer, at most KeyringTimeLimit ms.
#pragma once

#include <optional>
#include <string>

struct TAccount;

// Long enough for the desktop to ask the user to unlock the keyring.
inline constexpr int KeyringTimeLimit = 120000;

// The entry of an account: its login at its host as written, so that another login or
// server never gets this one's password.
std::string KeyringKey(const TAccount& Account);

// The password kept under Key, or none when there is no such entry. Any other failure of
// the keyring raises an Exception that says so.
std::optional<std::string> ReadKeyringPassword(const std::string& Key);
void WriteKeyringPassword(const std::string& Key, const std::string& Password);
// Removing an entry that is not there is no failure.
void DeleteKeyringPassword(const std::string& Key);
