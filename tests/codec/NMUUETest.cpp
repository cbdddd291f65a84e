/*
 * Tests TNMUUProcessor::Encode, which reads SourceStream and writes base64 lines (uuMime) or
 * uuencoded lines (uuCode), each ending in CR LF, to TargetStream. The Encode helper runs one
 * whole encoding in memory and returns the target's text, and SystemBase64 gets reference output
 * from the system's base64 tool. TestSource and FullTarget are streams that read in short pieces,
 * overstate their size or throw. With them the tests check how lines follow reads and where
 * encoding stops. They also check that the target is rewound and OnEndEncode is reported even when
 * a stream fails.
 */
#include "support/TempDir.h"
#include "support/MessageOf.h"
#include "support/TestBytes.h"

#include "codec/NMUUE.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

namespace {

std::string Encode(const std::string& source, UUMethods method)
{
    TMemoryStream in, out;
    // The source is left at its end; Encode reads the whole source anyway.
    in.WriteBuffer(source.data(), static_cast<int64_t>(source.size()));
    TNMUUProcessor uu;
    uu.Method = method;
    uu.SourceStream = &in;
    uu.TargetStream = &out;
    uu.Encode();
    return out.ToString();
}

// The system's base64 tool, with 60-character lines ending in CR LF.
std::string SystemBase64(const TempDir& dir, const std::string& source)
{
    const std::string path = dir.File("source.bin");
    TempDir::Write(path, source);
    // -w 60 wraps the tool's output at 60 characters, the line length the encoder produces for 45
    // source bytes.
    std::FILE* pipe = ::popen(("base64 -w 60 < '" + path + "'").c_str(), "r");
    // On failure this returns a text that no encoding can equal, so the byte comparison fails and
    // shows the reason.
    if (!pipe)
        return "(base64 tool did not start)";
    std::string text;
    char block[65536];
    for (size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
        text.append(block, got);
    if (::pclose(pipe) != 0)
        return "(base64 tool failed)";
    std::string crlf;
    // Reserves room for one CR per 60-character line, plus one for a final short line.
    crlf.reserve(text.size() + text.size() / 60 + 1);
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

// A source that hands out at most MaxRead bytes per read, may claim more than it holds,
// and may fail after FailAfter bytes.
class TestSource : public TMemoryStream {
public:
    // Caps each read: 3, for example, makes every read return at most 3 bytes, whatever was asked.
    int64_t MaxRead = 1 << 30;
    // When this is zero or more, a seek from the end counts from this size instead of the real
    // one, so the source can claim bytes it does not hold.
    int64_t ClaimedSize = -1;
    // When this is zero or more, any read that starts at or past this position throws EReadError.
    int64_t FailAfter = -1;
    // The count asked for by each read, in order.
    std::vector<int64_t> Requests;

    int64_t Read(void* Buffer, int64_t Count) override
    {
        Requests.push_back(Count);
        if (FailAfter >= 0 && Position() >= FailAfter)
            throw EReadError("Stream read error");
        return TMemoryStream::Read(Buffer, std::min(Count, MaxRead));
    }
    int64_t Seek(int64_t Offset, uint16_t Origin) override
    {
        if (Origin == soFromEnd && ClaimedSize >= 0)
            return TMemoryStream::Seek(ClaimedSize + Offset, soFromBeginning);
        return TMemoryStream::Seek(Offset, Origin);
    }
};

// A target that refuses writes once it holds Capacity bytes.
class FullTarget : public TMemoryStream {
public:
    int64_t Capacity = 0;
    int64_t Write(const void* Buffer, int64_t Count) override
    {
        // A write that would take the position past Capacity throws before storing anything, so
        // the target keeps only the whole earlier writes.
        if (Position() + Count > Capacity)
            throw EWriteError("Stream write error");
        return TMemoryStream::Write(Buffer, Count);
    }
};

} // namespace

TEST(Encoder, Base64MatchesTheRfc4648Vectors)
{
    // An empty source produces no output at all, not even a line end.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg==\r\n"},
        {"fo", "Zm8=\r\n"},
        {"foo", "Zm9v\r\n"},
        {"foob", "Zm9vYg==\r\n"},
        {"fooba", "Zm9vYmE=\r\n"},
        {"foobar", "Zm9vYmFy\r\n"},
    };
    for (const auto& [source, expected] : vectors)
        EXPECT_EQ(Encode(source, uuMime), expected) << "source: " << source;
}

// Every length up to 200 bytes against the tests' own encoder; one large source, and that
// encoder with it, against the system's tool.
TEST(Encoder, Base64MatchesTheSystemToolInSixtyCharacterLines)
{
    for (size_t n = 0; n <= 200; ++n) {
        // Each length is used as its own seed, so a failing length names a source that can be made
        // again.
        const std::string source = RandomBytes(n, static_cast<unsigned>(n));
        ASSERT_EQ(Encode(source, uuMime), Base64Lines(source)) << n << " bytes";
    }
    TempDir dir;
    // 3000017 = 3 * 1000005 + 2, so the last group holds two bytes and gets exactly one '='.
    const std::string large = RandomBytes(3'000'017, 2024); // two bytes in the last group
    const std::string text = Encode(large, uuMime);
    const std::string system = SystemBase64(dir, large);
    EXPECT_SAME_BYTES(system, text) << "a large random source";
    EXPECT_SAME_BYTES(system, Base64Lines(large)) << "the tests' own encoder";
    // That single '=' sits just before the final CR LF, at size - 3.
    EXPECT_EQ(text.find('='), text.size() - 3) << "'=' only at the end of the last line";
}

TEST(Encoder, UuencodeLines)
{
    const std::string cat45 = [] {
        std::string s;
        for (int i = 0; i < 15; ++i)
            s += "Cat";
        return s;
    }();
    // 45 source bytes fill one line: the length character 'M' followed by 15 groups of 4
    // characters.
    std::string catLine = "M";
    for (int i = 0; i < 15; ++i)
        catLine += "0V%T";
    // Every output ends with a line holding only '`', a zero length. 46 bytes give one full line
    // and a one-byte line before that final line.
    const std::pair<std::string, std::string> cases[] = {
        {"", "`\r\n"},
        {"abc", "#86)C\r\n`\r\n"},
        {"a", "!80\r\n`\r\n"},
        {"ab", "\"86(\r\n`\r\n"},
        {std::string(3, '\0'), "#````\r\n`\r\n"},
        {cat45, catLine + "\r\n`\r\n"},
        {cat45 + "a", catLine + "\r\n!80\r\n`\r\n"},
    };
    for (const auto& [source, expected] : cases)
        EXPECT_EQ(Encode(source, uuCode), expected) << "source: " << testing::PrintToString(source);
    EXPECT_EQ(Encode(std::string(200, '\0'), uuCode).find(' '), std::string::npos) << "zero is never a space";
}

TEST(Encoder, EncodesTheWholeSourceAndRewindsTheTarget)
{
    TMemoryStream in, out;
    in.WriteBuffer("foobar", 6); // left at its end: the position before the call does not matter
    // The target keeps what it already held, and the encoding is written after "X-" at its current
    // position.
    out.WriteBuffer("X-", 2);
    TNMUUProcessor uu;
    uu.SourceStream = &in;
    uu.TargetStream = &out;
    std::vector<std::string> events;
    uu.OnBeginEncode = [&](TObject* sender) { events.push_back(sender == &uu ? "begin" : "begin?"); };
    uu.OnEndEncode = [&](TObject* sender) {
        events.push_back(sender == &uu ? "end" : "end?");
        EXPECT_EQ(out.Position(), 0) << "rewound before the end is reported";
    };
    uu.Encode();
    EXPECT_EQ(out.ToString(), "X-Zm9vYmFy\r\n");
    EXPECT_EQ(out.Position(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "end"}));

    uu.Method = uuCode;
    out.Clear();
    uu.Encode();
    EXPECT_EQ(out.ToString(), "&9F]O8F%R\r\n`\r\n") << "the same instance encodes again with the new method";
    // Alphabet follows the method of the last run: after uuCode it begins with '`', the character
    // that encodes zero, then '!'.
    EXPECT_EQ(std::string(uu.Alphabet, 2), "`!");
}

TEST(Encoder, EachLineEncodesTheBytesOfOneRead)
{
    TestSource in;
    in.WriteBuffer("abcdefgh", 8);
    // With reads capped at 3 bytes, each line holds only what one read gave: "abc", "def" and
    // "gh". Each read still asks for a full 45.
    in.MaxRead = 3;
    TMemoryStream out;
    TNMUUProcessor uu;
    uu.SourceStream = &in;
    uu.TargetStream = &out;
    uu.Encode();
    EXPECT_EQ(out.ToString(), "YWJj\r\nZGVm\r\nZ2g=\r\n");
    EXPECT_EQ(in.Requests, (std::vector<int64_t>{45, 45, 45}));
}

TEST(Encoder, ASourceThatHoldsLessThanItsSizeEndsTheEncoding)
{
    TestSource in;
    in.WriteBuffer("abc", 3);
    // The source claims 1000 bytes but holds 3, and the encoding ends after those 3 without an
    // error.
    in.ClaimedSize = 1000;
    TMemoryStream out;
    TNMUUProcessor uu;
    uu.SourceStream = &in;
    uu.TargetStream = &out;
    uu.Encode();
    EXPECT_EQ(out.ToString(), "YWJj\r\n");
}

TEST(Encoder, FailingStreamsStillRewindAndReportTheEnd)
{
    struct Case {
        const char* name;
        int64_t sourceFailsAfter;
        int64_t targetCapacity;
        const char* message;
        std::string written;
    };
    std::string line;
    // Sixty characters encode 45 'A' bytes, which is one full line.
    for (int i = 0; i < 15; ++i)
        line += "QUFB"; // "AAA"
    line += "\r\n";
    const Case cases[] = {
        {"source fails on its third read", 90, 1 << 20, "Stream read error", line + line},
        {"target full after one line", -1, 70, "Stream write error", line},
    };
    for (const auto& c : cases) {
        TestSource in;
        const std::string source(200, 'A');
        in.WriteBuffer(source.data(), 200);
        in.FailAfter = c.sourceFailsAfter;
        FullTarget out;
        out.Capacity = c.targetCapacity;
        TNMUUProcessor uu;
        uu.SourceStream = &in;
        uu.TargetStream = &out;
        int ends = 0;
        uu.OnEndEncode = [&](TObject*) { ++ends; };
        // Whichever stream fails, OnEndEncode runs once and the target is rewound to 0, holding
        // only the lines written before the failure.
        EXPECT_EQ(MessageOf<EStreamError>([&] { uu.Encode(); }), c.message) << c.name;
        EXPECT_EQ(ends, 1) << c.name;
        EXPECT_EQ(out.Position(), 0) << c.name;
        EXPECT_EQ(out.ToString(), c.written) << c.name;
    }
}

TEST(Encoder, AFailingBeginHandlerStopsBeforeAnything)
{
    TMemoryStream in, out;
    in.WriteBuffer("abc", 3);
    out.WriteBuffer("x", 1);
    TNMUUProcessor uu;
    uu.SourceStream = &in;
    uu.TargetStream = &out;
    bool ended = false;
    // A throwing OnBeginEncode stops Encode before any output or rewind, and OnEndEncode never
    // runs.
    uu.OnBeginEncode = [](TObject*) { throw Exception("stop"); };
    uu.OnEndEncode = [&](TObject*) { ended = true; };
    EXPECT_EQ(MessageOf<Exception>([&] { uu.Encode(); }), "stop");
    EXPECT_FALSE(ended);
    EXPECT_EQ(out.Position(), 1) << "the target is not rewound";
    EXPECT_EQ(out.ToString(), "x");
}
