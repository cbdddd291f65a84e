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

constexpr TKeyValue<TSecurity> SecurityValues[] = {{"", secHelo}, {"none", secNone}, {"starttls", secStartTLS}, {"tls", secTLS}};
constexpr TKeyValue<bool> KeyringValues[] = {{"", false}, {"no", false}, {"yes", true}};

template <class T, size_t N>
T ParseKey(const TIniFile& Ini, const std::string& Section, const char* Key, const TKeyValue<T> (&Values)[N])
{
    const std::string Text = Ini.ReadString(Section, Key, "");
    for (const auto& Entry : Values)
        if (CompareText(Text, Entry.Text) == 0)
            return Entry.Value;
    throw Exception("Unknown value in [" + Section + "]: " + Key + "=" + Text);
}

template <class T, size_t N>
const char* KeyText(T Value, const TKeyValue<T> (&Values)[N])
{
    for (const auto& Entry : Values)
        if (Entry.Value == Value)
            return Entry.Text;
    return "";
}

// Two reads with different defaults agree only when the key is there.
bool HasKey(const TIniFile& Ini, const std::string& Section, const char* Key)
{
    return Ini.ReadString(Section, Key, "0") == Ini.ReadString(Section, Key, "1");
}

// A secure-submission key is written when it says something or was there before (set back).
void WriteOptional(TIniFile& Ini, const std::string& Section, const char* Key, const std::string& Value)
{
    if (!Value.empty() || HasKey(Ini, Section, Key))
        Ini.WriteString(Section, Key, Value);
}

} // namespace

TAccount ReadAccount(const TIniFile& Ini, int AccountIndex)
{
    const std::string Section = AccountSection(AccountIndex);
    TAccount Account;
    Account.Name = Ini.ReadString(Section, "name", "none");
    Account.UserID = Ini.ReadString(Section, "userid", "none");
    Account.MailServer = Ini.ReadString(Section, "mailserver", "none");
    Account.ReplyTo = Ini.ReadString(Section, "replyto", "none");
    Account.AccountName = AccountDisplayName(Ini, AccountIndex);
    Account.Security = ParseKey(Ini, Section, "security", SecurityValues);
    Account.Login = Ini.ReadString(Section, "login", "");
    Account.KeepPassword = ParseKey(Ini, Section, "keyring", KeyringValues);
    Account.Mechanism = Ini.ReadString(Section, "mechanism", "");
    Account.Fingerprint = Ini.ReadString(Section, "fingerprint", "");
    return Account;
}

void WriteAccount(TIniFile& Ini, int AccountIndex, const TAccount& Account)
{
    const std::string Section = AccountSection(AccountIndex);
    Ini.WriteString(Section, "mailserver", Account.MailServer);
    Ini.WriteString(Section, "userid", Account.UserID);
    Ini.WriteString(Section, "name", Account.Name);
    Ini.WriteString(Section, "replyto", Account.ReplyTo);
    Ini.WriteString(Section, "accountname", Account.AccountName);
    WriteOptional(Ini, Section, "security", KeyText(Account.Security, SecurityValues));
    WriteOptional(Ini, Section, "login", Account.Login);
    WriteOptional(Ini, Section, "keyring", Account.KeepPassword ? "yes" : "");
    WriteOptional(Ini, Section, "mechanism", Account.Mechanism);
    WriteOptional(Ini, Section, "fingerprint", Account.Fingerprint);
}

void ApplyAccount(TNMSMTP& Smtp, const TAccount& Account)
{
    Smtp.Host = Account.MailServer;
    Smtp.UserID = Account.UserID;
    Smtp.PostMessage.FromName = Account.Name;
    Smtp.PostMessage.FromAddress = Account.ReplyTo;
    Smtp.PostMessage.ReplyTo = Smtp.PostMessage.FromAddress;
    Smtp.Security = Account.Security;
    Smtp.LoginName = Account.Login;
    Smtp.Mechanism = Account.Mechanism;
    Smtp.TLSFingerprint = Account.Fingerprint;
    Smtp.Password.clear();
}

namespace {

// The port number a host field ends with (1 to 65535), or 0 when it is none.
int PortOf(const std::string& Digits)
{
    if (Digits.empty() || Digits.size() > 5)
        return 0;
    int Value = 0;
    for (const char C : Digits) {
        if (C < '0' || C > '9')
            return 0;
        Value = Value * 10 + (C - '0');
    }
    return Value <= 65535 ? Value : 0;
}

bool IsIPv6Address(const std::string& Text)
{
    in6_addr Address;
    return inet_pton(AF_INET6, Text.c_str(), &Address) == 1;
}

}  // namespace

void SplitHost(const std::string& Written, std::string& Name, int& Port, int DefaultPort)
{
    Name = Written;
    Port = DefaultPort;
    if (IsIPv6Address(Written))
        return;   // its colons are the address's own
    if (!Written.empty() && Written[0] == '[') {
        const auto Close = Written.find(']');
        if (Close == std::string::npos)
            return;
        const std::string Inside = Written.substr(1, Close - 1);
        if (Close + 1 == Written.size()) {
            Name = Inside;
        } else if (Written[Close + 1] == ':' && PortOf(Written.substr(Close + 2)) != 0) {
            Name = Inside;
            Port = PortOf(Written.substr(Close + 2));
        }
        return;
    }
    const auto Colon = Written.rfind(':');
    if (Colon == std::string::npos || PortOf(Written.substr(Colon + 1)) == 0)
        return;
    Name = Written.substr(0, Colon);
    Port = PortOf(Written.substr(Colon + 1));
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
    static const char* const ProgramDirs[] = {
        "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/usr/games", "/bin", "/sbin",
        QP_INSTALL_BINDIR,
    };
    std::error_code Ignored;
    const fs::path Canonical = fs::weakly_canonical(Dir, Ignored);
    for (const char* ProgramDir : ProgramDirs)
        if (Canonical == fs::weakly_canonical(ProgramDir, Ignored))
            return true;
    // A folder that belongs to someone else is not the user's own copy of the program.
    struct stat Info {};
    return ::stat(Dir.c_str(), &Info) == 0 && Info.st_uid != ::geteuid();
}

} // namespace

std::string ProfileDir(const std::string& ExePath)
{
    namespace fs = std::filesystem;
    std::error_code Ignored;
    const fs::path ExeDir = fs::absolute(fs::path(ExePath), Ignored).parent_path();
    if (::access(ExeDir.c_str(), W_OK) == 0 && !IsInstalledProgramDir(ExeDir))
        return ExeDir.string() + "/";
    fs::path Base;
    if (const char* Xdg = std::getenv("XDG_CONFIG_HOME"); Xdg && *Xdg == '/')
        Base = Xdg;
    else if (const char* Home = std::getenv("HOME"); Home && *Home)
        Base = fs::path(Home) / ".config";
    else
        return ExeDir.string() + "/";
    const fs::path UserDir = Base / "quillpost";
    // A folder that cannot be made shows up as "Unable to write to %s" at the first save.
    fs::create_directories(UserDir, Ignored);
    return UserDir.string() + "/";
}
