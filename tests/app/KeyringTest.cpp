// The keyring unit against a real Secret Service: gnome-keyring in the private session that
// private-keyring.sh starts (never the user's own keyring).
#include "support/TempDir.h"

#include "app/Accounts.h"
#include "app/Keyring.h"
#include "rtl/Exceptions.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// Outside the private session these tests would write into the user's keyring.
void RequirePrivateKeyring()
{
    const char* privateKeyring = std::getenv("QP_PRIVATE_KEYRING");
    ASSERT_TRUE(privateKeyring && std::string(privateKeyring) == "1") << "run through tests/app/private-keyring.sh";
}

// What secret-tool, a client of the same service, finds under the key.
std::string LookedUp(const std::string& Key)
{
    TempDir dir;
    const std::string out = dir.File("out");
    const std::string command = "secret-tool lookup user '" + Key + "' server Quillpost > " + out + " 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return "(not found)";
    return TempDir::Read(out);
}

bool AnyFileHolds(const std::filesystem::path& Folder, const std::string& Text)
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder, ignored))
        if (entry.is_regular_file(ignored) && TempDir::Read(entry.path().string()).find(Text) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(Keyring, StoresReadsReplacesAndDeletes)
{
    RequirePrivateKeyring();
    const std::string key = "ann@mail.example.org:587";
    EXPECT_EQ(ReadKeyringPassword(key), std::nullopt);
    EXPECT_NO_THROW(DeleteKeyringPassword(key)) << "nothing to delete is no failure";

    WriteKeyringPassword(key, "first secret");
    EXPECT_EQ(ReadKeyringPassword(key), "first secret");
    WriteKeyringPassword(key, "p\xC3\xA4ss w\xC3\xB6rd \"'");
    EXPECT_EQ(ReadKeyringPassword(key), "p\xC3\xA4ss w\xC3\xB6rd \"'");
    EXPECT_EQ(ReadKeyringPassword("bob@mail.example.org:587"), std::nullopt) << "another key has none";

    DeleteKeyringPassword(key);
    EXPECT_EQ(ReadKeyringPassword(key), std::nullopt);
}

// The password is in the Secret Service, where other clients find it, and in no file of the
// home folder in clear text (no fallback to a settings file).
TEST(Keyring, KeptInTheSecretServiceNotInAFile)
{
    RequirePrivateKeyring();
    const std::string key = "carol@relay.example.net";
    WriteKeyringPassword(key, "plain-text-would-show-here");
    EXPECT_EQ(LookedUp(key), "plain-text-would-show-here");
    EXPECT_FALSE(AnyFileHolds(std::getenv("HOME"), "plain-text-would-show-here"));
    DeleteKeyringPassword(key);
    EXPECT_EQ(LookedUp(key), "(not found)");
}

TEST(Keyring, KeyNamesTheLoginAndTheHostAsWritten)
{
    TAccount account;
    account.Login = "ann@example.org";
    account.MailServer = "[::1]:587";
    EXPECT_EQ(KeyringKey(account), "ann@example.org@[::1]:587");
}
