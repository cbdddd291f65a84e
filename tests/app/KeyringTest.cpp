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
    const char* Private = std::getenv("QP_PRIVATE_KEYRING");
    ASSERT_TRUE(Private && std::string(Private) == "1") << "run through tests/app/private-keyring.sh";
}

// What secret-tool, a client of the same service, finds under the key.
std::string LookedUp(const std::string& Key)
{
    TempDir Dir;
    const std::string Out = Dir.File("out");
    const std::string Command = "secret-tool lookup user '" + Key + "' server Quillpost > " + Out + " 2>/dev/null";
    if (std::system(Command.c_str()) != 0)
        return "(not found)";
    return TempDir::Read(Out);
}

bool AnyFileHolds(const std::filesystem::path& Folder, const std::string& Text)
{
    std::error_code Ignored;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Folder, Ignored))
        if (Entry.is_regular_file(Ignored) && TempDir::Read(Entry.path().string()).find(Text) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(Keyring, StoresReadsReplacesAndDeletes)
{
    RequirePrivateKeyring();
    const std::string Key = "ann@mail.example.org:587";
    EXPECT_EQ(ReadKeyringPassword(Key), std::nullopt);
    EXPECT_NO_THROW(DeleteKeyringPassword(Key)) << "nothing to delete is no failure";

    WriteKeyringPassword(Key, "first secret");
    EXPECT_EQ(ReadKeyringPassword(Key), "first secret");
    WriteKeyringPassword(Key, "p\xC3\xA4ss w\xC3\xB6rd \"'");
    EXPECT_EQ(ReadKeyringPassword(Key), "p\xC3\xA4ss w\xC3\xB6rd \"'");
    EXPECT_EQ(ReadKeyringPassword("bob@mail.example.org:587"), std::nullopt) << "another key has none";

    DeleteKeyringPassword(Key);
    EXPECT_EQ(ReadKeyringPassword(Key), std::nullopt);
}

// The password is in the Secret Service, where other clients find it, and in no file of the
// home folder in clear text (no fallback to a settings file).
TEST(Keyring, KeptInTheSecretServiceNotInAFile)
{
    RequirePrivateKeyring();
    const std::string Key = "carol@relay.example.net";
    WriteKeyringPassword(Key, "plain-text-would-show-here");
    EXPECT_EQ(LookedUp(Key), "plain-text-would-show-here");
    EXPECT_FALSE(AnyFileHolds(std::getenv("HOME"), "plain-text-would-show-here"));
    DeleteKeyringPassword(Key);
    EXPECT_EQ(LookedUp(Key), "(not found)");
}

TEST(Keyring, KeyNamesTheLoginAndTheHostAsWritten)
{
    TAccount Account;
    Account.Login = "ann@example.org";
    Account.MailServer = "[::1]:587";
    EXPECT_EQ(KeyringKey(Account), "ann@example.org@[::1]:587");
}
