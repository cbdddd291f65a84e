// The account's secure-submission keys in the profile file: what each reads as, what the
// component gets from them, and what the one account writer puts into the file.
#include "support/TempDir.h"

#include "app/Accounts.h"
#include "rtl/Exceptions.h"
#include "smtp/NMsmtp.h"

#include <gtest/gtest.h>

namespace {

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
    int Port;          // of "mail.example.org" at connection time
};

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
    return ReadAccount(TIniFile(Path), Index);
}

} // namespace

TEST(AccountKeys, ReadIntoTheAccountAndTheComponent)
{
    TempDir Dir;
    const std::string Path = Dir.File("quillpost.ini");
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Keys);
        TempDir::Write(Path, Legacy + C.Keys);
        const TAccount Account = ReadFrom(Path);
        EXPECT_EQ(Account.Security, C.Security);
        EXPECT_EQ(Account.Login, C.Login);
        EXPECT_EQ(Account.KeepPassword, C.KeepPassword);
        EXPECT_EQ(Account.Mechanism, C.Mechanism);
        EXPECT_EQ(Account.Fingerprint, C.Fingerprint);

        TNMSMTP Smtp;
        Smtp.Password = "from the account before";
        ApplyAccount(Smtp, Account);
        EXPECT_EQ(Smtp.Host, "mail.example.org");
        EXPECT_EQ(Smtp.UserID, "ann");
        EXPECT_EQ(Smtp.Security, C.Security);
        EXPECT_EQ(Smtp.LoginName, C.Login);
        EXPECT_EQ(Smtp.Mechanism, C.Mechanism);
        EXPECT_EQ(Smtp.TLSFingerprint, C.Fingerprint);
        EXPECT_EQ(Smtp.Password, "");
        std::string Name;
        int Port = 0;
        SplitHost(Smtp.Host, Name, Port, DefaultPort(Smtp.Security));
        EXPECT_EQ(Port, C.Port);
    }
}

// The settings a fresh component has are the ones an account without the keys gives.
TEST(AccountKeys, AbsentKeysLeaveTheComponentAsItWas)
{
    TempDir Dir;
    const std::string Path = Dir.File("quillpost.ini");
    TempDir::Write(Path, Legacy);
    const TNMSMTP Fresh;
    TNMSMTP Smtp;
    ApplyAccount(Smtp, ReadFrom(Path));
    EXPECT_EQ(Smtp.Security, Fresh.Security);
    EXPECT_EQ(Smtp.Security, secHelo);
    EXPECT_EQ(Smtp.LoginName, Fresh.LoginName);
    EXPECT_EQ(Smtp.Mechanism, Fresh.Mechanism);
    EXPECT_EQ(Smtp.TLSFingerprint, Fresh.TLSFingerprint);
    EXPECT_EQ(Smtp.Password, Fresh.Password);
}

// Written into an empty file, each account reads back as it was, and the file holds the five
// keys the window always wrote, then only the secure-submission keys that say something.
TEST(AccountKeys, WrittenAccountsReadBackAndWriteOnlyWhatIsSet)
{
    TempDir Dir;
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Keys);
        const std::string Source = Dir.File("source.ini");
        const std::string Path = Dir.File("written.ini");
        std::filesystem::remove(Path);
        TempDir::Write(Source, Legacy + C.Keys);
        const TAccount Account = ReadFrom(Source);
        TIniFile Ini(Path);
        WriteAccount(Ini, 0, Account);
        const TAccount Back = ReadFrom(Path);
        EXPECT_EQ(Back.Name, "Ann Smith");
        EXPECT_EQ(Back.AccountName, "Work");
        EXPECT_EQ(Back.Security, Account.Security);
        EXPECT_EQ(Back.Login, Account.Login);
        EXPECT_EQ(Back.KeepPassword, Account.KeepPassword);
        EXPECT_EQ(Back.Mechanism, Account.Mechanism);
        EXPECT_EQ(Back.Fingerprint, Account.Fingerprint);
        const std::string Text = TempDir::Read(Path);
        EXPECT_EQ(Text.substr(0, Legacy.size()), Legacy);
        EXPECT_EQ(Text.find("security=") != std::string::npos, Account.Security != secHelo) << Text;
        EXPECT_EQ(Text.find("login=") != std::string::npos, !Account.Login.empty()) << Text;
        EXPECT_EQ(Text.find("keyring=") != std::string::npos, Account.KeepPassword) << Text;
        EXPECT_EQ(Text.find("password"), std::string::npos) << Text;
    }
}

TEST(AccountKeys, ExactBytesOfTheWrittenKeys)
{
    TempDir Dir;
    const std::string Path = Dir.File("quillpost.ini");
    TempDir::Write(Path, Legacy);
    TAccount Account = ReadFrom(Path);
    Account.Security = secStartTLS;
    Account.Login = "ann@example.org";
    Account.KeepPassword = true;
    Account.Fingerprint = "ab:cd";
    TIniFile Ini(Path);
    WriteAccount(Ini, 1, Account);
    EXPECT_EQ(TempDir::Read(Path), Legacy + "[account2]\r\n"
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
    TempDir Dir;
    const std::string Path = Dir.File("quillpost.ini");
    const std::string Both = Legacy + "[account2]\r\nmailserver=none\r\nuserid=none\r\nname=none\r\nreplyto=none\r\naccountname=UnNamed 2\r\n";
    TempDir::Write(Path, Both);
    for (int Index : {0, 1}) {
        TIniFile Ini(Path);
        WriteAccount(Ini, Index, ReadFrom(Path, Index));
        EXPECT_EQ(TempDir::Read(Path), Both);
    }
}

// A key set back to its default stays in the file, empty, and reads as the default; the
// settings of the other account and the keys no one wrote are left alone.
TEST(AccountKeys, KeysSetBackAreWrittenEmpty)
{
    TempDir Dir;
    const std::string Path = Dir.File("quillpost.ini");
    TempDir::Write(Path, Legacy + "security=tls\r\nlogin=ann\r\nkeyring=yes\r\nmechanism=XOAUTH2\r\nfingerprint=ab\r\nother=kept\r\n");
    TAccount Account = ReadFrom(Path);
    Account.Security = secHelo;
    Account.Login.clear();
    Account.KeepPassword = false;
    Account.Mechanism.clear();
    Account.Fingerprint.clear();
    TIniFile Ini(Path);
    WriteAccount(Ini, 0, Account);
    EXPECT_EQ(TempDir::Read(Path), Legacy + "security=\r\nlogin=\r\nkeyring=\r\nmechanism=\r\nfingerprint=\r\nother=kept\r\n");
    const TAccount Back = ReadFrom(Path);
    EXPECT_EQ(Back.Security, secHelo);
    EXPECT_EQ(Back.Login, "");
    EXPECT_FALSE(Back.KeepPassword);
}

TEST(AccountKeys, UnknownValuesAreRefusedByName)
{
    const struct {
        const char* Keys;
        const char* Message;
    } Refused[] = {
        {"security=ssl\r\n", "Unknown value in [account1]: security=ssl"},
        {"security=helo\r\n", "Unknown value in [account1]: security=helo"},
        {"keyring=1\r\n", "Unknown value in [account1]: keyring=1"},
    };
    TempDir Dir;
    const std::string Path = Dir.File("quillpost.ini");
    for (const auto& C : Refused) {
        TempDir::Write(Path, Legacy + C.Keys);
        try {
            ReadFrom(Path);
            ADD_FAILURE() << C.Keys << " was taken";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message, C.Message);
        }
    }
}
