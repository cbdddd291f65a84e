// The account's secure-submission keys in the profile file: what each reads as, what the
// component gets from them, and what the one account writer puts into the file.
#include "support/MessageOf.h"
#include "support/TempDir.h"

#include "app/Accounts.h"
#include "rtl/Exceptions.h"
#include "smtp/NMsmtp.h"

#include <gtest/gtest.h>

namespace {

// The five keys every account section has, with no secure-submission key; each case appends its
// own lines after them.
const std::string Legacy = "[account1]\r\n"
                           "mailserver=mail.example.org\r\n"
                           "userid=ann\r\n"
                           "name=Ann Smith\r\n"
                           "replyto=ann@example.org\r\n"
                           "accountname=Work\r\n";

struct KeysCase {
    const char* Keys;  // lines after the legacy section's
    TSecurity Security;
    const char* Login;
    bool KeepPassword;
    const char* Mechanism;
    const char* Fingerprint;
    // No port is given in the server name, so this is what DefaultPort picks for the case's
    // security.
    int Port;          // of "mail.example.org" at connection time
};

// The rows show an absent or empty security key reading as secHelo, the key name and value read
// regardless of case with spaces around '=' and quotes dropped, and keyring=YES reading as true.
// The fingerprint is kept as written, not normalised.
const KeysCase Cases[] = {
    {"", secHelo, "", false, "", "", 25},
    {"security=\r\n", secHelo, "", false, "", "", 25},
    {"security=none\r\n", secNone, "", false, "", "", 25},
    {"security=starttls\r\n", secStartTLS, "", false, "", "", 587},
    {"Security = \"TLS\"\r\n", secTLS, "", false, "", "", 465},
    {"security=starttls\r\nlogin=ann@example.org\r\nkeyring=yes\r\n", secStartTLS, "ann@example.org", true, "", "", 587},
    {"security=tls\r\nlogin=ann\r\nkeyring=no\r\nmechanism=XOAUTH2\r\n", secTLS, "ann", false, "XOAUTH2", "", 465},
    {"security=tls\r\nfingerprint=AB:CD:01\r\n", secTLS, "", false, "", "AB:CD:01", 465},
    {"login=ann\r\nkeyring=YES\r\n", secHelo, "ann", true, "", "", 25},
};

TAccount ReadFrom(const std::string& Path, int Index = 0)
{
    // The file is opened afresh for every read, so each read sees the bytes now on disk.
    return ReadAccount(TIniFile(Path), Index);
}

} // namespace

TEST(AccountKeys, ReadIntoTheAccountAndTheComponent)
{
    TempDir dir;
    const std::string path = dir.File("quillpost.ini");
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.Keys);
        TempDir::Write(path, Legacy + c.Keys);
        const TAccount account = ReadFrom(path);
        EXPECT_EQ(account.Security, c.Security);
        EXPECT_EQ(account.Login, c.Login);
        EXPECT_EQ(account.KeepPassword, c.KeepPassword);
        EXPECT_EQ(account.Mechanism, c.Mechanism);
        EXPECT_EQ(account.Fingerprint, c.Fingerprint);

        TNMSMTP smtp;
        // A password left from before must be cleared by ApplyAccount, since the profile never
        // carries one.
        smtp.Password = "from the account before";
        ApplyAccount(smtp, account);
        EXPECT_EQ(smtp.Host, "mail.example.org");
        EXPECT_EQ(smtp.UserID, "ann");
        EXPECT_EQ(smtp.Security, c.Security);
        EXPECT_EQ(smtp.LoginName, c.Login);
        EXPECT_EQ(smtp.Mechanism, c.Mechanism);
        EXPECT_EQ(smtp.TLSFingerprint, c.Fingerprint);
        EXPECT_EQ(smtp.Password, "");
        std::string name;
        int port = 0;
        // A port is derived from the security: 25 for secHelo and secNone, 587 for STARTTLS, 465
        // for TLS.
        SplitHost(smtp.Host, name, port, DefaultPort(smtp.Security));
        EXPECT_EQ(port, c.Port);
    }
}

// The settings a fresh component has are the ones an account without the keys gives.
TEST(AccountKeys, AbsentKeysLeaveTheComponentAsItWas)
{
    TempDir dir;
    const std::string path = dir.File("quillpost.ini");
    TempDir::Write(path, Legacy);
    // A default-constructed component gives the expected values, so the test follows any change to
    // the component's defaults.
    const TNMSMTP fresh;
    TNMSMTP smtp;
    ApplyAccount(smtp, ReadFrom(path));
    EXPECT_EQ(smtp.Security, fresh.Security);
    EXPECT_EQ(smtp.Security, secHelo);
    EXPECT_EQ(smtp.LoginName, fresh.LoginName);
    EXPECT_EQ(smtp.Mechanism, fresh.Mechanism);
    EXPECT_EQ(smtp.TLSFingerprint, fresh.TLSFingerprint);
    EXPECT_EQ(smtp.Password, fresh.Password);
}

// Written into an empty file, each account reads back as it was, and the file holds the five
// keys the window always wrote, then only the secure-submission keys that say something.
TEST(AccountKeys, WrittenAccountsReadBackAndWriteOnlyWhatIsSet)
{
    TempDir dir;
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.Keys);
        const std::string source = dir.File("source.ini");
        const std::string path = dir.File("written.ini");
        // The written file is removed each round so every account is written into an empty file.
        std::filesystem::remove(path);
        TempDir::Write(source, Legacy + c.Keys);
        const TAccount account = ReadFrom(source);
        TIniFile ini(path);
        WriteAccount(ini, 0, account);
        const TAccount back = ReadFrom(path);
        EXPECT_EQ(back.Name, "Ann Smith");
        EXPECT_EQ(back.AccountName, "Work");
        EXPECT_EQ(back.Security, account.Security);
        EXPECT_EQ(back.Login, account.Login);
        EXPECT_EQ(back.KeepPassword, account.KeepPassword);
        EXPECT_EQ(back.Mechanism, account.Mechanism);
        EXPECT_EQ(back.Fingerprint, account.Fingerprint);
        const std::string text = TempDir::Read(path);
        // The five legacy keys must come first and unchanged, before any secure-submission key.
        EXPECT_EQ(text.substr(0, Legacy.size()), Legacy);
        // Each key appears only when it differs from its default: security when not secHelo, login
        // when not empty, keyring when true; a password key never appears.
        EXPECT_EQ(text.find("security=") != std::string::npos, account.Security != secHelo) << text;
        EXPECT_EQ(text.find("login=") != std::string::npos, !account.Login.empty()) << text;
        EXPECT_EQ(text.find("keyring=") != std::string::npos, account.KeepPassword) << text;
        EXPECT_EQ(text.find("password"), std::string::npos) << text;
    }
}

TEST(AccountKeys, ExactBytesOfTheWrittenKeys)
{
    TempDir dir;
    const std::string path = dir.File("quillpost.ini");
    TempDir::Write(path, Legacy);
    TAccount account = ReadFrom(path);
    account.Security = secStartTLS;
    account.Login = "ann@example.org";
    account.KeepPassword = true;
    // The fingerprint is written exactly as given, lower case and colons kept, even though it is
    // too short to be a valid SHA-256 fingerprint.
    account.Fingerprint = "ab:cd";
    TIniFile ini(path);
    // Index 1 becomes the section [account2], appended after [account1]; no mechanism key is
    // written because the mechanism is empty.
    WriteAccount(ini, 1, account);
    EXPECT_EQ(TempDir::Read(path), Legacy + "[account2]\r\n"
                                           "mailserver=mail.example.org\r\n"
                                           "userid=ann\r\n"
                                           "name=Ann Smith\r\n"
                                           "replyto=ann@example.org\r\n"
                                           "accountname=Work\r\n"
                                           "security=starttls\r\n"
                                           "login=ann@example.org\r\n"
                                           "keyring=yes\r\n"
                                           "fingerprint=ab:cd\r\n");
}

// Saving an account that never asked for the new keys leaves the file's bytes as they were.
TEST(AccountKeys, SavingALegacyProfileKeepsItsBytes)
{
    TempDir dir;
    const std::string path = dir.File("quillpost.ini");
    // A second account with placeholder values, so both a real and a placeholder section are
    // checked.
    const std::string both = Legacy + "[account2]\r\nmailserver=none\r\nuserid=none\r\nname=none\r\nreplyto=none\r\naccountname=UnNamed 2\r\n";
    TempDir::Write(path, both);
    // Each account is read and written back unchanged; the file's bytes must stay identical for
    // both indexes.
    for (int index : {0, 1}) {
        TIniFile ini(path);
        WriteAccount(ini, index, ReadFrom(path, index));
        EXPECT_EQ(TempDir::Read(path), both);
    }
}

// A key set back to its default stays in the file, empty, and reads as the default; the
// settings of the other account and the keys no one wrote are left alone.
TEST(AccountKeys, KeysSetBackAreWrittenEmpty)
{
    TempDir dir;
    const std::string path = dir.File("quillpost.ini");
    // The key "other" is unknown to the account code and must survive the write.
    TempDir::Write(path, Legacy + "security=tls\r\nlogin=ann\r\nkeyring=yes\r\nmechanism=XOAUTH2\r\nfingerprint=ab\r\nother=kept\r\n");
    TAccount account = ReadFrom(path);
    account.Security = secHelo;
    account.Login.clear();
    account.KeepPassword = false;
    account.Mechanism.clear();
    account.Fingerprint.clear();
    TIniFile ini(path);
    WriteAccount(ini, 0, account);
    // Keys already present are emptied in place rather than removed, keeping their order; the
    // unknown key stays.
    EXPECT_EQ(TempDir::Read(path), Legacy + "security=\r\nlogin=\r\nkeyring=\r\nmechanism=\r\nfingerprint=\r\nother=kept\r\n");
    const TAccount back = ReadFrom(path);
    EXPECT_EQ(back.Security, secHelo);
    EXPECT_EQ(back.Login, "");
    EXPECT_FALSE(back.KeepPassword);
}

TEST(AccountKeys, UnknownValuesAreRefusedByName)
{
    const struct {
        const char* Keys;
        const char* Message;
    } refused[] = {
        {"security=ssl\r\n", "Unknown value in [account1]: security=ssl"},
        {"security=helo\r\n", "Unknown value in [account1]: security=helo"},
        {"keyring=1\r\n", "Unknown value in [account1]: keyring=1"},
    };
    TempDir dir;
    const std::string path = dir.File("quillpost.ini");
    for (const auto& c : refused) {
        TempDir::Write(path, Legacy + c.Keys);
        EXPECT_EQ(MessageOf<Exception>([&] { ReadFrom(path); }), c.Message) << c.Keys;
    }
}
