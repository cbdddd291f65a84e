/*
 * Maps the two sender accounts between the profile's ini sections and TAccount, loads an account
 * into the SMTP component, splits a written host into name and port, and chooses the folder the
 * profile lives in. ReadAccount and WriteAccount share the key names and value tables, so a value
 * written by KeyText reads back through ParseKey. HasKey and WriteOptional decide whether an
 * optional key is written at all. ProfileDir prefers the executable's folder and otherwise uses a
 * per-user folder under XDG_CONFIG_HOME or HOME.
 */
#include "Accounts.h"

#include "rtl/StringList.h"
#include "smtp/NMsmtp.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

std::string AccountSection(int AccountIndex)
{
    return AccountIndex == 0 ? "account1" : "account2";
}

std::string AccountDisplayName(const TIniFile& Ini, int AccountIndex)
{
    return AccountIndex == 0 ? Ini.ReadString("Account1", "accountname", "UnNamed 1")
                             : Ini.ReadString("Account2", "accountname", "UnNamed 2");
}

namespace {

// The values an enumerated key takes; the first is what an absent or empty key means.
template <class T>
struct TKeyValue {
    const char* Text;
    T Value;
};

// The empty text comes first, so an absent key reads as secHelo. KeyText turns secHelo back into
// "", which WriteOptional leaves unwritten in a profile that never had the key.
constexpr TKeyValue<TSecurity> SecurityValues[] = {{"", secHelo}, {"none", secNone}, {"starttls", secStartTLS}, {"tls", secTLS}};
constexpr TKeyValue<bool> KeyringValues[] = {{"", false}, {"no", false}, {"yes", true}};

template <class T, size_t N>
T ParseKey(const TIniFile& Ini, const std::string& Section, const char* Key, const TKeyValue<T> (&Values)[N])
{
    // An absent key reads as "", which matches each table's first entry. A text found in no entry
    // throws, so a mistyped value stops the read instead of falling back to a default.
    const std::string text = Ini.ReadString(Section, Key, "");
    for (const auto& entry : Values)
        if (CompareText(text, entry.Text) == 0)
            return entry.Value;
    throw Exception("Unknown value in [" + Section + "]: " + Key + "=" + text);
}

template <class T, size_t N>
const char* KeyText(T Value, const TKeyValue<T> (&Values)[N])
{
    for (const auto& entry : Values)
        if (entry.Value == Value)
            return entry.Text;
    return "";
}

// Two reads with different defaults agree only when the key is there.
bool HasKey(const TIniFile& Ini, const std::string& Section, const char* Key)
{
    // For an absent key each read returns its own default, "0" and "1", so the two results differ.
    // A present key returns the stored text both times.
    return Ini.ReadString(Section, Key, "0") == Ini.ReadString(Section, Key, "1");
}

// A secure-submission key is written when it says something or was there before (set back).
void WriteOptional(TIniFile& Ini, const std::string& Section, const char* Key, const std::string& Value)
{
    // Writing an empty value over an existing key clears it, so a setting that was turned off does
    // not keep its old value.
    if (!Value.empty() || HasKey(Ini, Section, Key))
        Ini.WriteString(Section, Key, Value);
}

} // namespace

TAccount ReadAccount(const TIniFile& Ini, int AccountIndex)
{
    const std::string section = AccountSection(AccountIndex);
    TAccount account;
    account.Name = Ini.ReadString(section, "name", "none");
    account.UserID = Ini.ReadString(section, "userid", "none");
    account.MailServer = Ini.ReadString(section, "mailserver", "none");
    account.ReplyTo = Ini.ReadString(section, "replyto", "none");
    account.AccountName = AccountDisplayName(Ini, AccountIndex);
    // Because ParseKey throws on an unknown value, a bad security or keyring key makes the whole
    // ReadAccount fail.
    account.Security = ParseKey(Ini, section, "security", SecurityValues);
    account.Login = Ini.ReadString(section, "login", "");
    account.KeepPassword = ParseKey(Ini, section, "keyring", KeyringValues);
    account.Mechanism = Ini.ReadString(section, "mechanism", "");
    account.Fingerprint = Ini.ReadString(section, "fingerprint", "");
    return account;
}

void WriteAccount(TIniFile& Ini, int AccountIndex, const TAccount& Account)
{
    const std::string section = AccountSection(AccountIndex);
    Ini.WriteString(section, "mailserver", Account.MailServer);
    Ini.WriteString(section, "userid", Account.UserID);
    Ini.WriteString(section, "name", Account.Name);
    Ini.WriteString(section, "replyto", Account.ReplyTo);
    Ini.WriteString(section, "accountname", Account.AccountName);
    WriteOptional(Ini, section, "security", KeyText(Account.Security, SecurityValues));
    WriteOptional(Ini, section, "login", Account.Login);
    // Only "yes" or "" is ever written for this key. "no" also reads back as false.
    WriteOptional(Ini, section, "keyring", Account.KeepPassword ? "yes" : "");
    WriteOptional(Ini, section, "mechanism", Account.Mechanism);
    WriteOptional(Ini, section, "fingerprint", Account.Fingerprint);
}

void ApplyAccount(TNMSMTP& Smtp, const TAccount& Account)
{
    Smtp.Host = Account.MailServer;
    Smtp.UserID = Account.UserID;
    Smtp.PostMessage.FromName = Account.Name;
    Smtp.PostMessage.FromAddress = Account.ReplyTo;
    // Replies go to the sender address itself.
    Smtp.PostMessage.ReplyTo = Smtp.PostMessage.FromAddress;
    Smtp.Security = Account.Security;
    Smtp.LoginName = Account.Login;
    Smtp.Mechanism = Account.Mechanism;
    Smtp.TLSFingerprint = Account.Fingerprint;
    // The password is cleared so that one entered for the previously applied account is not sent
    // to this account's server.
    Smtp.Password.clear();
}

namespace {

// The port number a host field ends with (1 to 65535), or 0 when it is none.
int PortOf(const std::string& Digits)
{
    // More than five characters is refused before the loop, so value cannot overflow an int. "0"
    // and "65536" both give 0, which means no port.
    if (Digits.empty() || Digits.size() > 5)
        return 0;
    int value = 0;
    for (const char c : Digits) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return value <= 65535 ? value : 0;
}

bool IsIPv6Address(const std::string& Text)
{
    in6_addr address;
    return inet_pton(AF_INET6, Text.c_str(), &address) == 1;
}

}  // namespace

void SplitHost(const std::string& Written, std::string& Name, int& Port, int DefaultPort)
{
    Name = Written;
    Port = DefaultPort;
    // A bare IPv6 address such as "::1" has colons that would otherwise be taken for a port
    // separator.
    if (IsIPv6Address(Written))
        return;   // its colons are the address's own
    // Bracketed form: "[::1]" gives the name "::1" on the default port, and "[::1]:2525" gives
    // port 2525. A missing "]", or anything else after it, leaves the whole field as the name.
    if (!Written.empty() && Written[0] == '[') {
        const auto close = Written.find(']');
        if (close == std::string::npos)
            return;
        const std::string inside = Written.substr(1, close - 1);
        if (close + 1 == Written.size()) {
            Name = inside;
        } else if (Written[close + 1] == ':' && PortOf(Written.substr(close + 2)) != 0) {
            Name = inside;
            Port = PortOf(Written.substr(close + 2));
        }
        return;
    }
    // The last colon separates the port, so "mail.example.org:587" splits into the name and 587.
    // "host:" and "host:abc" stay whole on the default port.
    const auto colon = Written.rfind(':');
    if (colon == std::string::npos || PortOf(Written.substr(colon + 1)) == 0)
        return;
    Name = Written.substr(0, colon);
    Port = PortOf(Written.substr(colon + 1));
}

int DefaultPort(TSecurity Security)
{
    switch (Security) {
    case secStartTLS:
        return 587;
    case secTLS:
        return 465;
    default:
        return 25;
    }
}

namespace {

// Folders written by the package manager, not by the programs in them: a program installed
// there keeps its profile per user even when the user (root) could write beside it.
bool IsInstalledProgramDir(const std::filesystem::path& Dir)
{
    namespace fs = std::filesystem;
    static const char* const programDirs[] = {
        "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/usr/games", "/bin", "/sbin",
        QP_INSTALL_BINDIR,
    };
    std::error_code ignored;
    // Both sides are resolved with weakly_canonical, so symlinks and "." or ".." segments cannot
    // hide a match.
    const fs::path canonical = fs::weakly_canonical(Dir, ignored);
    for (const char* programDir : programDirs)
        if (canonical == fs::weakly_canonical(programDir, ignored))
            return true;
    // A folder that belongs to someone else is not the user's own copy of the program.
    struct stat info {};
    // A folder that cannot be stat'ed counts as not installed. A folder owned by a different
    // effective user counts as installed.
    return ::stat(Dir.c_str(), &info) == 0 && info.st_uid != ::geteuid();
}

} // namespace

std::string ProfileDir(const std::string& ExePath)
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    const fs::path exeDir = fs::absolute(fs::path(ExePath), ignored).parent_path();
    // The executable's folder is used only when access grants write permission and the folder is
    // not one of the installed-program folders.
    if (::access(exeDir.c_str(), W_OK) == 0 && !IsInstalledProgramDir(exeDir))
        return exeDir.string() + "/";
    fs::path base;
    // XDG_CONFIG_HOME is used only when it is an absolute path. A relative or empty value falls
    // through to HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = fs::path(home) / ".config";
    else
        return exeDir.string() + "/";
    const fs::path userDir = base / "quillpost";
    // A folder that cannot be made shows up as "Unable to write to %s" at the first save.
    fs::create_directories(userDir, ignored);
    return userDir.string() + "/";
}
