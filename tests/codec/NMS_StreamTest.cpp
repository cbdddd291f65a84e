/*
 * Tests TS_BufferStream, a buffering wrapper, over a RecordingStream base that logs each Read,
 * Write and Seek it receives, so each test can check which calls reach the base and when. Buffered
 * only makes the protected Mode visible, so a test can see whether the wrapper is Writing or Idle.
 * Writes collect in a 32768-byte block that goes to the base when it is full or when the position
 * moves, and reads fetch whole blocks. The tests also cover PutBack, seeking, size, switching
 * between reading and writing, short writes by the base, fill and flush notifications, and the
 * flush on destruction.
 */
#include "support/MessageOf.h"
#include "support/TestBytes.h"
#include "codec/NMS_Huge.h"
#include "codec/NMS_Stream.h"
#include "rtl/Exceptions.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A base stream that records every call made on it.
class RecordingStream : public TMemoryStream {
public:
    // Fills through the TMemoryStream methods rather than the overrides, so the setup adds nothing
    // to Calls and is not cut by TakesAtMost; the rewind makes the first read start at byte 0.
    explicit RecordingStream(const std::string& content = "")
    {
        TMemoryStream::Write(content.data(), static_cast<int64_t>(content.size()));
        TMemoryStream::Seek(0, soFromBeginning);
    }

    int64_t Read(void* Buffer, int64_t Count) override
    {
        Calls.push_back("Read " + std::to_string(Count));
        return TMemoryStream::Read(Buffer, Count);
    }
    int64_t Write(const void* Buffer, int64_t Count) override
    {
        Calls.push_back("Write " + std::to_string(Count));
        // Logs the size asked for but stores at most TakesAtMost bytes, so a test can make the
        // base accept a short write; the wrapper only sees the smaller count that comes back.
        return TMemoryStream::Write(Buffer, std::min(Count, TakesAtMost));
    }
    int64_t Seek(int64_t Offset, uint16_t Origin) override
    {
        Calls.push_back("Seek " + std::to_string(Offset) + "," + std::to_string(Origin));
        return TMemoryStream::Seek(Offset, Origin);
    }

    // Keeps the logged calls whose text begins with kind, in call order; for example,
    // Only("Write") drops every Read and Seek.
    std::vector<std::string> Only(const std::string& kind) const
    {
        std::vector<std::string> result;
        for (const auto& call : Calls)
            if (call.starts_with(kind))
                result.push_back(call);
        return result;
    }
    // Calls TMemoryStream directly so that checking the base position adds no Seek entry to Calls.
    int64_t BasePosition() { return TMemoryStream::Seek(0, soFromCurrent); }

    std::vector<std::string> Calls;
    int64_t TakesAtMost = INT64_MAX;
};

// Only exposes the protected Mode and TMode and inherits the constructors.
class Buffered : public TS_BufferStream {
public:
    using TS_BufferStream::Mode;
    using TS_BufferStream::TMode;
    using TS_BufferStream::TS_BufferStream;
};
using TMode = Buffered::TMode;

// Makes n lowercase letters that change from byte to byte: i = 0 gives 'a', and i = 1 moves 31 %
// 26 = 5 places to 'f'. A block written to the wrong place therefore shows up in a comparison.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 31 + i / 26) % 26);
    return s;
}

// Asks for count bytes and shrinks the result to what Read returned, so a read at the end gives a
// shorter or empty string.
std::string ReadText(TStream& s, int64_t count)
{
    std::string text(static_cast<size_t>(count), '\0');
    text.resize(static_cast<size_t>(s.Read(text.data(), count)));
    return text;
}

} // namespace

TEST(BufferStream, HugeHelpers)
{
    char bytes[] = "abcdef";
    EXPECT_EQ(OffsetPointer(bytes, 4), bytes + 4);
    // Source and target overlap, and the result "aabcdf" shows the bytes are moved as by memmove,
    // without smearing the first byte forward.
    MoveBytes(bytes + 1, bytes, 4); // overlapping
    EXPECT_STREQ(bytes, "aabcdf");
}

TEST(BufferStream, OutputReachesTheBaseInWholeBlocks)
{
    RecordingStream base;
    const std::string data = Pattern(70000);
    Buffered s(&base);
    // Writes 70000 bytes in 62-byte pieces, so the block ends fall inside pieces; while writing,
    // the base still sees only two writes of 32768.
    for (size_t at = 0; at < data.size(); at += 62)
        s.WriteBuffer(data.data() + at, static_cast<int64_t>(std::min<size_t>(62, data.size() - at)));
    EXPECT_EQ(base.Only("Write"), (std::vector<std::string>{"Write 32768", "Write 32768"}));
    EXPECT_EQ(s.Mode, TMode::Writing);

    // Moving the position flushes the remaining 70000 - 2 * 32768 = 4464 bytes and seeks the base
    // to 0, which leaves the wrapper Idle.
    s.SetPosition(0);
    EXPECT_EQ(base.Only("Write"), (std::vector<std::string>{"Write 32768", "Write 32768", "Write 4464"}));
    EXPECT_SAME_BYTES(data, base.ToString());
    EXPECT_EQ(base.BasePosition(), 0);
    EXPECT_EQ(s.Mode, TMode::Idle);
}

TEST(BufferStream, AFullBlockIsFlushedAtOnce)
{
    RecordingStream base;
    Buffered s(&base);
    const std::string data = Pattern(32768);
    // Exactly one block of data fills the buffer, which is written out at once, so the wrapper
    // ends Idle with an empty buffer instead of holding a full block.
    s.WriteBuffer(data.data(), 32768);
    EXPECT_EQ(base.Only("Write"), (std::vector<std::string>{"Write 32768"}));
    EXPECT_EQ(s.Mode, TMode::Idle);
    EXPECT_EQ(s.BufferOffset(), 0);
    EXPECT_EQ(s.Position(), 32768);
}

TEST(BufferStream, RewindAfterASmallWriteThenReadBack)
{
    RecordingStream base;
    Buffered s(&base);
    const std::string data = Pattern(100);
    s.WriteBuffer(data.data(), 100);
    EXPECT_TRUE(base.Calls.empty());
    // Nothing has reached the base yet; the seek first asks the base for its position with a
    // relative seek by 0, then writes the 100 pending bytes, then seeks to 0.
    s.SetPosition(0);
    EXPECT_EQ(base.Calls, (std::vector<std::string>{"Seek 0,1", "Write 100", "Seek 0,0"}));
    EXPECT_EQ(base.BasePosition(), 0);
    EXPECT_EQ(s.Mode, TMode::Idle);

    base.Calls.clear();
    EXPECT_EQ(ReadText(s, 100), data);
    EXPECT_EQ(base.Calls, (std::vector<std::string>{"Read 32768"}));
}

TEST(BufferStream, SeekingToTheCurrentPositionOrWithABadOriginChangesNothing)
{
    RecordingStream base;
    Buffered s(&base);
    s.WriteBuffer("0123456789", 10);
    EXPECT_EQ(s.Position(), 10);
    // Setting the position the wrapper already has does not flush the pending 10 bytes. A bad
    // origin throws and also leaves the buffer alone.
    s.SetPosition(10);
    EXPECT_EQ(MessageOf<Exception>([&] { s.Seek(0, 3); }), "Invalid seek origin = 3");
    EXPECT_TRUE(base.Only("Write").empty());
    EXPECT_EQ(s.Mode, TMode::Writing);
    EXPECT_EQ(s.Position(), 10);
}

TEST(BufferStream, SizeAndSeekFromTheEnd)
{
    RecordingStream base;
    Buffered s(&base);
    const std::string data = Pattern(100);
    s.WriteBuffer(data.data(), 100);
    EXPECT_EQ(s.Size(), 100) << "pending output counts";
    EXPECT_TRUE(base.Only("Write").empty()) << "asking for the size flushes nothing";
    EXPECT_EQ(s.Position(), 100);

    s.SetPosition(0);
    EXPECT_EQ(s.Size(), static_cast<int64_t>(base.ToString().size()));
    EXPECT_EQ(s.Position(), 0);
    // A positive offset from the end counts backwards: 100 - 5 = 95, so the next 10-byte read gets
    // only the last 5 bytes.
    EXPECT_EQ(s.Seek(5, soFromEnd), 95) << "a positive offset lands before the end";
    EXPECT_EQ(ReadText(s, 10), data.substr(95));
}

TEST(BufferStream, ReadsAskTheBaseForFullBlocks)
{
    const std::string data = Pattern(40000);
    RecordingStream base(data);
    Buffered s(&base);
    std::string got;
    // Forty 1000-byte reads use two fills, of 32768 bytes and the remaining 7232. The extra read
    // after them makes a third full-size request that returns nothing.
    for (int i = 0; i < 40; ++i)
        got += ReadText(s, 1000);
    EXPECT_SAME_BYTES(data, got);
    EXPECT_EQ(ReadText(s, 1000), "");
    EXPECT_EQ(base.Only("Read"), (std::vector<std::string>{"Read 32768", "Read 32768", "Read 32768"}));
    EXPECT_EQ(s.Mode, TMode::Idle);
}

TEST(BufferStream, PutBackRoomIsWhatThisFillHandedOut)
{
    const std::string data = Pattern(40000);
    RecordingStream base(data);
    Buffered s(&base);
    // The room for PutBack is the number of bytes handed out from the current fill, so there is
    // none before the first read.
    EXPECT_EQ(MessageOf<EStreamError>([&] { s.PutBack('x'); }), "PutBack overflow") << "nothing read yet";

    ASSERT_EQ(ReadText(s, 5), data.substr(0, 5));
    // Five bytes were read, so five put-backs fit and bring the position back to 0. They come out
    // last in, first out, so pushing "54321" reads back as "12345".
    for (char c : std::string("54321"))
        s.PutBack(c);
    EXPECT_EQ(MessageOf<EStreamError>([&] { s.PutBack('x'); }), "PutBack overflow");
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(ReadText(s, 7), "12345" + data.substr(5, 2));

    // A seek drops the fill, so the room is gone again.
    s.SetPosition(10);
    EXPECT_EQ(MessageOf<EStreamError>([&] { s.PutBack('x'); }), "PutBack overflow") << "right after a seek";

    s.SetPosition(0);
    // Reading 32767 + 2 bytes crosses the block end at 32768. The second byte comes from a new
    // fill that has handed out one byte, so exactly one put-back fits, and it is read before
    // data[32769].
    ASSERT_EQ(ReadText(s, 32767), data.substr(0, 32767));
    ASSERT_EQ(ReadText(s, 2), data.substr(32767, 2)); // the second byte comes from a new fill
    s.PutBack('z');
    EXPECT_EQ(MessageOf<EStreamError>([&] { s.PutBack('x'); }), "PutBack overflow") << "no room before the refill";
    EXPECT_EQ(ReadText(s, 2), (std::string{'z', data[32769]}));
}

TEST(BufferStream, DirectionSwitchesKeepTheLogicalPosition)
{
    RecordingStream base("0123456789");
    Buffered s(&base);
    // The read of 3 bytes fills the buffer with all 10. The write still lands at logical positions
    // 3 and 4, not after the read-ahead, and the flush on the rewind puts it over the base there.
    EXPECT_EQ(ReadText(s, 3), "012");
    s.WriteBuffer("ab", 2);
    EXPECT_EQ(s.Position(), 5);
    s.SetPosition(0);
    EXPECT_EQ(base.ToString(), "012ab56789") << "the unread read-ahead is not skipped";

    // Writing at 0 leaves the position at 2, so the read returns bytes 2 to 4, which now hold
    // "2ab".
    s.WriteBuffer("XY", 2);
    EXPECT_EQ(ReadText(s, 3), "2ab") << "a read after a write starts after the written bytes";
    EXPECT_EQ(s.Position(), 5);
    EXPECT_EQ(base.ToString(), "XY2ab56789");
}

TEST(BufferStream, AWriteAfterReadingPastTheEndAppends)
{
    RecordingStream base("abc");
    Buffered s(&base);
    EXPECT_EQ(ReadText(s, 10), "abc");
    // Reading past the end of "abc" leaves the position at 3, so the write extends the base.
    s.WriteBuffer("de", 2);
    s.SetPosition(0);
    EXPECT_EQ(base.ToString(), "abcde");
}

TEST(BufferStream, ShortFlushes)
{
    RecordingStream base;
    // The base now stores at most 60 bytes per write, so flushing 100 pending bytes comes up
    // short.
    base.TakesAtMost = 60;
    {
        Buffered s(&base);
        s.WriteBuffer(Pattern(100).data(), 100);
        // The short flush raises a seek error, drops the buffer and leaves the base at 60, where
        // the stored bytes end.
        EXPECT_EQ(MessageOf<EStreamError>([&] { s.SetPosition(0); }), "Seek error");
        EXPECT_EQ(s.Mode, TMode::Idle);
        EXPECT_EQ(base.BasePosition(), 60) << "the base is not moved to the target";
        // This write fills a 32768-byte block whose flush again falls short; with that block lost,
        // Write reports 0 bytes taken.
        EXPECT_EQ(s.Write(Pattern(40000).data(), 40000), 0) << "the lost block held all of this write";
        char c;
        // Pending output is flushed before a read. When that flush falls short, the read throws a
        // write error instead of reading past the unwritten bytes.
        EXPECT_EQ(MessageOf<EStreamError>([&] { s.WriteBuffer(Pattern(100).data(), 100); s.Read(&c, 1); }),
                  "Stream write error") << "output that cannot reach the base is not read over";
    }
}

TEST(BufferStream, NotificationsFollowEveryFillAndFlush)
{
    RecordingStream base;
    Buffered s(&base);
    std::vector<std::string> seen;
    s.AfterFill = [&](TObject* sender) { seen.push_back(sender == &s ? "fill" : "fill?"); };
    s.AfterFlush = [&](TObject* sender) { seen.push_back(sender == &s ? "flush" : "flush?"); };
    const std::string data = Pattern(40000);
    s.WriteBuffer(data.data(), 40000);
    s.SetPosition(0);
    EXPECT_SAME_BYTES(data, ReadText(s, 50000));
    // Writing 40000 bytes flushes one full block and then 7232 bytes on the rewind. Reading back
    // takes three fills: 32768 bytes, 7232 bytes and an empty one at the end.
    EXPECT_EQ(seen, (std::vector<std::string>{"flush", "flush", "fill", "fill", "fill"}));
}

TEST(BufferStream, DestructionFlushesAndTheBaseKeepsItsPosition)
{
    RecordingStream base("0123");
    {
        Buffered s(&base);
        // Position 4 is the end of the base. The destructor flushes "456" and leaves the base just
        // after it, at 7, without rewinding it.
        s.SetPosition(4);
        s.WriteBuffer("456", 3);
    }
    EXPECT_EQ(base.ToString(), "0123456");
    EXPECT_EQ(base.BasePosition(), 7);
}
