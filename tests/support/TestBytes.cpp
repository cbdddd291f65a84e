/*
 * Gives the tests their byte helpers. RandomBytes repeats exactly for a given seed. Base64Lines
 * encodes in fixed lines of 60 characters to compare with the encoder under test. SameBytes
 * reports the first offset where two strings differ and shows a window of each string around that
 * offset.
 */
#include "TestBytes.h"

#include <algorithm>
#include <random>

std::string RandomBytes(size_t Count, unsigned Seed)
{
    std::mt19937 generator(Seed);
    std::string result(Count, '\0');
    for (char& c : result)
        c = static_cast<char>(generator() & 0xFF);
    return result;
}

std::string Base64Lines(const std::string& Data)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string result;
    // 45 bytes make 15 groups of three and 60 characters. The last line may be shorter, and empty
    // Data gives an empty string with no CR LF.
    for (size_t line = 0; line < Data.size(); line += 45) {
        size_t end = std::min(Data.size(), line + 45);
        for (size_t i = line; i < end; i += 3) {
            unsigned b0 = static_cast<unsigned char>(Data[i]);
            // Missing bytes count as zero, and the characters they would make become '='. One byte
            // left over gives two characters and "==".
            unsigned b1 = i + 1 < end ? static_cast<unsigned char>(Data[i + 1]) : 0;
            unsigned b2 = i + 2 < end ? static_cast<unsigned char>(Data[i + 2]) : 0;
            unsigned v = b0 << 16 | b1 << 8 | b2;
            result += alphabet[v >> 18];
            result += alphabet[(v >> 12) & 63];
            result += i + 1 < end ? alphabet[(v >> 6) & 63] : '=';
            result += i + 2 < end ? alphabet[v & 63] : '=';
        }
        result += "\r\n";
    }
    return result;
}

namespace {

// Up to 24 bytes on either side of Offset, printed with escapes.
std::string Around(const std::string& Bytes, size_t Offset)
{
    // The window starts 24 bytes before Offset, but not before 0: offset 10 shows bytes 0 to 47.
    const size_t from = Offset < 24 ? 0 : Offset - 24;
    return testing::PrintToString(Bytes.substr(from, std::min<size_t>(48, Bytes.size() - std::min(from, Bytes.size()))));
}

}  // namespace

testing::AssertionResult SameBytes(const char* ExpectedText, const char* ActualText, const std::string& Expected,
                                   const std::string& Actual)
{
    if (Expected == Actual)
        return testing::AssertionSuccess();
    // When one string is the start of the other, mismatch stops at the end of the shorter one, so
    // offset is its length.
    const auto at = std::mismatch(Expected.begin(), Expected.end(), Actual.begin(), Actual.end()).first;
    const auto offset = static_cast<size_t>(at - Expected.begin());
    return testing::AssertionFailure() << ExpectedText << " (" << Expected.size() << " bytes) and " << ActualText << " ("
                                       << Actual.size() << " bytes) differ first at offset " << offset
                                       << "\n  expected around it: " << Around(Expected, offset)
                                       << "\n  actual around it:   " << Around(Actual, offset);
}
