/*
 * Checks TMemoryStream and TFileStream: positions and seek origins, reads past the end, growing
 * and shrinking, the exact-count transfers that raise, and open failures whose messages name the
 * path. Memory tests drive one stream through a sequence of calls and compare its contents through
 * ToString. File tests first write data into a temporary folder, then read it back in pieces of
 * varied size and compare with EXPECT_SAME_BYTES.
 */
#include "support/MessageOf.h"
#include "support/TempDir.h"
#include "support/TestBytes.h"

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

} // namespace

TEST(MemoryStream, SeekOriginsPositionAndSize)
{
    TMemoryStream m;
    m.WriteBuffer("0123456789", 10);
    EXPECT_EQ(m.Position(), 10);
    EXPECT_EQ(m.Size(), 10);
    EXPECT_EQ(m.Seek(3, soFromBeginning), 3);
    EXPECT_EQ(m.Seek(2, soFromCurrent), 5);
    // 4 back from the end of a 10-byte stream is 6.
    EXPECT_EQ(m.Seek(-4, soFromEnd), 6);
    EXPECT_EQ(m.Size(), 10);
    EXPECT_EQ(m.Position(), 6) << "asking for the size keeps the position";
    char buf[8] = {};
    // Only 4 bytes remain after position 6, so Read returns the count it got rather than raising.
    EXPECT_EQ(m.Read(buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // At the end Read returns 0.
    EXPECT_EQ(m.Read(buf, 8), 0);
}

TEST(MemoryStream, WritingPastTheEndFillsTheGapWithZeros)
{
    TMemoryStream m;
    m.WriteBuffer("ab", 2);
    // Position 5 is 3 past the end of the 2-byte stream, so the write fills bytes 2 to 4 with
    // zeros.
    m.SetPosition(5);
    m.WriteBuffer("c", 1);
    EXPECT_EQ(m.ToString(), std::string("ab\0\0\0c", 6));
    // Shrinking to 3 cuts the data and pulls the position, which was 6, back to the new end.
    m.SetSize(3);
    EXPECT_EQ(m.ToString(), std::string("ab\0", 3));
    EXPECT_EQ(m.Position(), 3);
}

TEST(MemoryStream, ReadAtANegativePositionGivesNothing)
{
    TMemoryStream m;
    m.WriteBuffer("abc", 3);
    // A negative position is accepted without error; then Read and Write both transfer nothing.
    m.SetPosition(-2);
    char buf[4];
    EXPECT_EQ(m.Read(buf, 4), 0);
    EXPECT_EQ(m.Write("x", 1), 0);
}

TEST(MemoryStream, LargeWritesKeepEveryByte)
{
    // 3 MiB written in 4093-byte pieces, a size that does not divide it, so piece edges fall at
    // shifting offsets and the last piece is short.
    const std::string data = Pattern(3 << 20);
    TMemoryStream m;
    for (size_t at = 0; at < data.size(); at += 4093)
        m.WriteBuffer(data.data() + at, static_cast<int64_t>(std::min<size_t>(4093, data.size() - at)));
    EXPECT_SAME_BYTES(data, m.ToString());
    m.SetSize(5 << 20);
    EXPECT_SAME_BYTES(data, m.ToString().substr(0, data.size())) << "growing keeps the bytes";
    EXPECT_EQ(m.ToString().find_first_not_of('\0', data.size()), std::string::npos) << "and adds zeros";
    // Clear empties the stream and the next write starts at position 0.
    m.Clear();
    m.WriteBuffer("again", 5);
    EXPECT_EQ(m.ToString(), "again");
}

TEST(MemoryStream, ExactTransfersRaiseOnShortCounts)
{
    TMemoryStream m;
    m.WriteBuffer("abc", 3);
    // From position 1 only 2 bytes are left, fewer than the 4 ReadBuffer asks for, so it raises
    // EReadError instead of returning a short count.
    m.SetPosition(1);
    char buf[4];
    EXPECT_EQ(MessageOf<EReadError>([&] { m.ReadBuffer(buf, 4); }), "Stream read error");

    TMemoryStream copy;
    // A count of 0 copies the whole source from its start, all 3 bytes, whatever position the
    // failed read left behind.
    EXPECT_EQ(copy.CopyFrom(m, 0), 3);
    EXPECT_EQ(copy.ToString(), "abc");
}

TEST(FileStream, ReadsTheFileInSmallAndLargePieces)
{
    TempDir dir;
    const std::string data = Pattern(200000);
    TempDir::Write(dir.File("f"), data);
    TFileStream f(dir.File("f"));
    EXPECT_EQ(f.Size(), 200000);

    std::string got(data.size(), '\0');
    int64_t at = 0;
    // The pieces add up to 170094 bytes, so the next Read asks for 100000 and gets the 29906 left.
    for (int64_t piece : {45, 45, 1, 70000, 3, 100000}) {
        ASSERT_EQ(f.Read(got.data() + at, piece), piece);
        at += piece;
    }
    EXPECT_EQ(f.Read(got.data() + at, 100000), 200000 - at);
    EXPECT_SAME_BYTES(data, got);
    EXPECT_EQ(f.Read(got.data(), 1), 0);

    EXPECT_EQ(f.Seek(-10, soFromEnd), 199990);
    char tail[10];
    f.ReadBuffer(tail, 10);
    EXPECT_EQ(std::string(tail, 10), data.substr(199990));
    f.SetPosition(65535);
    f.ReadBuffer(tail, 2);
    EXPECT_EQ(std::string(tail, 2), data.substr(65535, 2)) << "a read across the internal block";
    EXPECT_EQ(f.Write("x", 1), 0) << "opened for reading only";
}

TEST(FileStream, OpenFailuresNameThePath)
{
    TempDir dir;
    // The blanks in the name check that the message gives the path whole.
    const std::string missing = dir.File("no such file.txt");
    EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream f(missing); }), "Cannot open file " + missing);
    const std::string folder = dir.Path.string();
    EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream f(folder); }), "Cannot open file " + folder);
}

TEST(FileStream, UnreadableFileCannotBeOpened)
{
    // Root ignores permission bits, so the open would succeed for it.
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root, which reads any file; the directory case covers the error";
    TempDir dir;
    const std::string path = dir.File("secret");
    TempDir::Write(path, "x");
    // perms::none removes all access, the owner's read included.
    std::filesystem::permissions(path, std::filesystem::perms::none);
    EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream f(path); }), "Cannot open file " + path);
}

TEST(FileStream, AFifoIsRefusedWithoutWaitingForAWriter)
{
    TempDir dir;
    const std::string path = dir.File("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The open runs on its own thread so a blocking open cannot hang the test; the future carries
    // the message back.
    auto opening = std::async(std::launch::async, [&] { return MessageOf<EFOpenError>([&] { TFileStream f(path); }); });
    // done records whether the open finished within 200 ms with no writer present.
    const bool done = opening.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    // An open that waits for a writer is released by one, so that the test ends either way.
    for (int i = 0; i < 100 && opening.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
        if (int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0)
            ::close(writer);
    EXPECT_TRUE(done) << "opening waited for a writer";
    EXPECT_EQ(opening.get(), "Cannot open file " + path);
}
