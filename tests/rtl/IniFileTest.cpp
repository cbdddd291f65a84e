/*
 * Exercises TIniFile against real files in a temporary folder, comparing what it reads with
 * expected strings and what it writes with exact bytes. Each case writes a file with
 * TempDir::Write, builds a fresh TIniFile on the path, and calls ReadString, SectionExists or
 * WriteString. Writes are checked by reading the file back with TempDir::Read. Failure cases catch
 * the raised Exception through MessageOf, compare its message, and check that the old file and the
 * folder listing survive. Some tests change process-wide state (the file size limit, a signal
 * handler, the user id in a forked child) and restore or isolate it before asserting.
 */
#include "support/MessageOf.h"
#include "support/TempDir.h"

#include "rtl/Exceptions.h"
#include "rtl/IniFile.h"

#include <csignal>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// One reading case: the file's bytes, the section, key and default passed to ReadString, and the
// string it must return; name is streamed into the failure message.
struct ReadCase {
    const char* name;
    std::string file;
    const char* section;
    const char* key;
    const char* fallback;
    std::string expected;
};

// Writes value to key name of section account1 and returns the message of the Exception raised, as
// MessageOf reports it, so callers compare the error text directly.
std::string WriteError(TIniFile& ini, const std::string& value = "v")
{
    return MessageOf<Exception>([&] { ini.WriteString("account1", "name", value); });
}

} // namespace

TEST(IniFile, ReadsHandWrittenFilesAsWindowsDoes)
{
    // 3000 characters, more than the 2047 the long-value cases expect back, so those cases check
    // that reading cuts a value, quoted or not, to that length.
    const std::string longValue(3000, 'x');
    // The s suffix on the binary cases keeps their embedded NUL bytes; a plain literal would end
    // at the first \0 and test a different file.
    const ReadCase cases[] = {
        {"plain", "[account1]\r\nname=Ann\r\n", "account1", "name", "none", "Ann"},
        {"case of names", "[Account1]\r\nNAME=Ann\r\n", "aCCOUNT1", "Name", "none", "Ann"},
        {"blanks around everything", "  [ account1 ]  \r\n\t name \t=  Ann Lee \t\r\n", "account1", "name", "none", "Ann Lee"},
        {"double quotes", "[a]\r\nk=\" spaced \"\r\n", "a", "k", "d", " spaced "},
        {"single quotes", "[a]\r\nk='x'\r\n", "a", "k", "d", "x"},
        {"only one pair of quotes", "[a]\r\nk=\"\"x\"\"\r\n", "a", "k", "d", "\"x\""},
        {"mismatched quotes stay", "[a]\r\nk=\"x'\r\n", "a", "k", "d", "\"x'"},
        {"a lone quote stays", "[a]\r\nk=\"\r\n", "a", "k", "d", "\""},
        {"empty value is not the default", "[a]\r\nk=\r\n", "a", "k", "d", ""},
        {"empty quotes", "[a]\r\nk=\"\"\r\n", "a", "k", "d", ""},
        {"missing key", "[a]\r\nother=1\r\n", "a", "k", "d", "d"},
        {"missing section", "[b]\r\nk=1\r\n", "a", "k", "d", "d"},
        {"key in another section", "[a]\r\nx=1\r\n[b]\r\nk=2\r\n", "a", "k", "d", "d"},
        {"blank lines between sections", "[a]\r\n\r\nk=1\r\n\r\n[b]\r\nk=2\r\n", "b", "k", "d", "2"},
        {"first of two keys", "[a]\r\nk=1\r\nk=2\r\n", "a", "k", "d", "1"},
        {"line without = is no key", "[a]\r\nk\r\n", "a", "k", "d", "d"},
        {"value keeps later =", "[a]\r\nk=x=y\r\n", "a", "k", "d", "x=y"},
        {"LF and CR line ends", "[a]\nk=1\r[b]\rk=2", "b", "k", "d", "2"},
        {"no line end at the end", "[a]\r\nk=last", "a", "k", "d", "last"},
        {"header without ]", "[a\r\nk=1\r\n", "a", "k", "d", "1"},
        {"entries before any header", "k=1\r\n[a]\r\n", "a", "k", "d", "d"},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF[a]\r\nk=1\r\n", "a", "k", "d", "1"},
        {"long value is cut", "[a]\r\nk=" + longValue + "\r\n", "a", "k", "d", std::string(2047, 'x')},
        {"long quoted value is cut", "[a]\r\nk=\"" + longValue + "\"\r\n", "a", "k", "d", std::string(2047, 'x')},
        {"default loses trailing blanks", "", "a", "k", "UnNamed 1  ", "UnNamed 1"},
        {"empty file", "", "a", "k", "none", "none"},
        {"binary file", "\0\xff[\x01=\r\n\0\0=\xfe]"s, "a", "k", "none", "none"},
        {"binary value", "[a]\r\nk=\x01\0\x02\r\n"s, "a", "k", "d", "\x01\0\x02"s},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The same path is rewritten for every case and read through a new TIniFile each time, so
        // each case sees only its own bytes.
        const std::string path = dir.File("case.ini");
        TempDir::Write(path, c.file);
        EXPECT_EQ(TIniFile(path).ReadString(c.section, c.key, c.fallback), c.expected) << c.name;
    }
}

TEST(IniFile, ReadingAMissingOrUnreadablePathGivesTheDefault)
{
    TempDir dir;
    // A path that does not exist gives the default.
    EXPECT_EQ(TIniFile(dir.File("none.ini")).ReadString("a", "k", "none"), "none");
    // The temporary folder exists but cannot be read as a file, and it too gives the default.
    EXPECT_EQ(TIniFile(dir.Path.string()).ReadString("a", "k", "none"), "none");
    EXPECT_FALSE(std::filesystem::exists(dir.File("none.ini"))) << "reading creates nothing";
}

TEST(IniFile, SectionExistsOnlyForAHeaderInAReadableFile)
{
    TempDir dir;
    const std::string path = dir.File("p.ini");
    // One file holds the header cases: a byte order mark before an entry line, a header with
    // blanks inside and around the brackets, and a final header without its closing bracket.
    TempDir::Write(path, "\xEF\xBB\xBFk=1\r\n [ Account1 ] \r\nname=x\n[s\r\n");
    struct Case {
        std::string file, section;
        bool expected;
    };
    // Expected: a header matches regardless of case and blanks, and also without its ], as s
    // shows; an entry line such as k=1 is no section, an empty name matches nothing, and a missing
    // file or a folder gives false.
    const Case cases[] = {
        {path, "account1", true}, {path, "s", true}, {path, "account2", false}, {path, "k=1", false},
        {path, "", false}, {dir.File("none.ini"), "account1", false}, {dir.Path.string(), "account1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TIniFile(c.file).SectionExists(c.section), c.expected) << c.file << " [" << c.section << "]";
}

TEST(IniFile, SavingTwoAccountsWritesTheExactBytes)
{
    TempDir dir;
    // The plain path, used to read back what save wrote; save itself opens the same file through a
    // path with a doubled separator.
    const std::string path = dir.File("quillpost.ini");
    // Each call builds a new TIniFile and writes five keys in order, so the expected bytes check
    // that new keys are appended in the order written, each ending in CR LF.
    auto save = [&](const char* section, const char* host, const char* user, const char* name, const char* mail,
                    const char* account) {
        TIniFile ini(dir.Path.string() + "//quillpost.ini"); // a doubled separator names the same file
        ini.WriteString(section, "mailserver", host);
        ini.WriteString(section, "userid", user);
        ini.WriteString(section, "name", name);
        ini.WriteString(section, "replyto", mail);
        ini.WriteString(section, "accountname", account);
    };

    // The file does not exist yet, so the first save creates it holding one section.
    save("account1", "smtp.example.org", "ann", "Ann Lee", "ann@example.org", "Work");
    const std::string first =
        "[account1]\r\n"
        "mailserver=smtp.example.org\r\n"
        "userid=ann\r\n"
        "name=Ann Lee\r\n"
        "replyto=ann@example.org\r\n"
        "accountname=Work\r\n";
    EXPECT_EQ(TempDir::Read(path), first);

    // A second section is appended after the first; the empty replyto is written as an empty value
    // rather than left out.
    save("account2", "mail.home.net", "bob", "Bob", "", "Home");
    const std::string second =
        "[account2]\r\n"
        "mailserver=mail.home.net\r\n"
        "userid=bob\r\n"
        "name=Bob\r\n"
        "replyto=\r\n"
        "accountname=Home\r\n";
    EXPECT_EQ(TempDir::Read(path), first + second);
    EXPECT_EQ(TIniFile(path).ReadString("account2", "replyto", "none"), "") << "an empty field is not the default";

    // Rewriting every key of account1 replaces the values in place: account1 stays first and the
    // account2 text keeps its bytes.
    save("account1", "relay.example.org", "ann2", "Ann", "a@example.org", "Office");
    EXPECT_EQ(TempDir::Read(path),
              "[account1]\r\n"
              "mailserver=relay.example.org\r\n"
              "userid=ann2\r\n"
              "name=Ann\r\n"
              "replyto=a@example.org\r\n"
              "accountname=Office\r\n" +
                  second);
}

TEST(IniFile, WritesIntoAHandWrittenFileInPlace)
{
    // The file's bytes before the write, the section, key and value written, and the exact bytes
    // expected after it.
    struct WriteCase {
        const char* name;
        std::string before;
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    };
    // Worked cases: an existing key keeps its text up to and including =, blanks in the name too,
    // while the old value and its blanks go; a new key goes right after the section's last entry,
    // ahead of blank lines; untouched lines keep their own line ends while new lines end in CR LF;
    // a missing final line end is added before new text; CR and LF in a value each become a blank,
    // so 1\r\n[b] is written as 1, two blanks and [b].
    const WriteCase cases[] = {
        {"header of another case is the same section", "[Account1]\r\nName = old \r\n", "account1", "name", "new",
         "[Account1]\r\nName =new\r\n"},
        {"new key after the last entry, before blank lines", "[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n", "a", "k", "v",
         "[a]\r\nx=1\r\nk=v\r\n\r\n[b]\r\ny=2\r\n"},
        {"new key in an empty section", "[a]\n[b]\n", "a", "k", "v", "[a]\nk=v\r\n[b]\n"},
        {"new key when the file lacks a final line end", "[a]\r\nx=1", "a", "k", "v", "[a]\r\nx=1\r\nk=v\r\n"},
        {"new section when the file lacks a final line end", "[a]\r\nx=1", "b", "k", "v", "[a]\r\nx=1\r\n[b]\r\nk=v\r\n"},
        {"other lines keep their bytes", "; note\n[a]\nx=1\n", "a", "x", "2", "; note\n[a]\nx=2\n"},
        {"line breaks in a value cannot start a line", "", "a", "k", "1\r\n[b]", "[a]\r\nk=1  [b]\r\n"},
        {"binary file gets a section at its end", "\0\xff"s, "a", "k", "v",
         "\0\xff\r\n[a]\r\nk=v\r\n"s},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.File("case.ini");
        // Each case rewrites the file from scratch before its single WriteString.
        TempDir::Write(path, c.before);
        TIniFile(path).WriteString(c.section, c.key, c.value);
        EXPECT_EQ(TempDir::Read(path), c.after) << c.name;
    }
}

TEST(IniFile, AWriteThatCannotReachTheFileRaisesAndNamesThePath)
{
    TempDir dir;
    // The parent folder does not exist, so the file cannot be created.
    TIniFile noFolder(dir.File("missing") + "/quillpost.ini");
    // The expected message uses FileName(), the path as the object itself reports it.
    EXPECT_EQ(WriteError(noFolder), "Unable to write to " + noFolder.FileName());

    // A folder path exists but cannot be written as a file.
    TIniFile folder(dir.Path.string());
    EXPECT_EQ(WriteError(folder), "Unable to write to " + folder.FileName());
}

TEST(IniFile, AFailedWriteLeavesTheOldFileWhole)
{
    TempDir dir;
    const std::string path = dir.File("quillpost.ini");
    const std::string before = "[account1]\r\nname=Ann\r\n";
    TempDir::Write(path, before);
    TIniFile ini(path);

    // A file size limit makes the new text fail to reach the disk, even for root.
    rlimit saved {};
    // The current limits are saved so that they and the signal handler are restored right after
    // the write, before any expectation runs.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the size limit raises SIGXFSZ, which by default ends the process; ignoring it
    // makes the write fail with an error instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 64 bytes is less than the 200-byte value alone, so the new text cannot be written in full.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string message = WriteError(ini, std::string(200, 'y'));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(message, "Unable to write to " + path);
    EXPECT_EQ(TempDir::Read(path), before);
    // The folder must hold just the original file afterwards.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path), {}), 1) << "no temporary file is left";
}

TEST(IniFile, WritingThroughALinkUpdatesTheFileItNames)
{
    TempDir dir;
    TempDir::Write(dir.File("real.ini"), "[a]\r\nk=1\r\n");
    // link.ini is a symbolic link to real.ini; the write must keep the link and change the
    // target's bytes.
    std::filesystem::create_symlink(dir.File("real.ini"), dir.File("link.ini"));
    TIniFile(dir.File("link.ini")).WriteString("a", "k", "2");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.ini")));
    EXPECT_EQ(TempDir::Read(dir.File("real.ini")), "[a]\r\nk=2\r\n");
}

TEST(IniFile, AReadOnlyFileIsNotReplaced)
{
    TempDir dir;
    const std::string path = dir.File("quillpost.ini");
    const std::string before = "[account1]\r\nname=Ann\r\n";
    TempDir::Write(path, before);
    using std::filesystem::perms;
    // Every write permission is removed, leaving read access only.
    std::filesystem::permissions(path, perms::owner_read | perms::group_read | perms::others_read);
    TIniFile ini(path);
    const std::string expected = "Unable to write to " + path;

    std::string message;
    // For a non-root user the file's mode alone refuses the write.
    if (::geteuid() != 0) {
        message = WriteError(ini);
    } else {
        // Root may write any file, so the write runs in a child as an ordinary user,
        // in a folder that user may change.
        std::filesystem::permissions(dir.Path, perms::all);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Supplementary groups are cleared first and the group set before the user, since
            // after setuid the process could no longer change them; dropped is false if any step
            // fails, and the child then exits 2, else 0 when the expected message came back and 1
            // otherwise.
            const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
            ::_exit(!dropped ? 2 : WriteError(ini) == expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Exit 2 means the child stayed privileged, so its result would prove nothing and the test
        // stops.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the child could not become an ordinary user";
        // Only the exit status crosses back from the child, so 0 is turned into the expected text
        // and anything else into a message that fails the comparison.
        message = WEXITSTATUS(status) == 0 ? expected : "(written or another error)";
    }
    EXPECT_EQ(message, expected);
    // Whichever way the write ran, the file must keep its bytes.
    EXPECT_EQ(TempDir::Read(path), before);
}
