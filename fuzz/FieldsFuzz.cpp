// libFuzzer target: the text helpers that take recipients apart. NthField agrees with a
// plain split at the delimiter; ExtractAddress gives a piece of the entry, and of an entry
// with "<" the text between it and the next ">", which never holds an angle bracket.
#include "FuzzSupport.h"
#include "smtp/NMsmtp.h"

#include <QCoreApplication>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TNMSMTP* Smtp = nullptr;

std::vector<std::string> Split(const std::string& Text, char Delimiter)
{
    std::vector<std::string> fields(1);
    for (char c : Text) {
        if (c == Delimiter)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

void CheckNthField(const std::string& Text, char Delimiter)
{
    const std::vector<std::string> fields = Split(Text, Delimiter);
    for (int32_t n = -1; n <= static_cast<int32_t>(fields.size()) + 1; ++n) {
        const std::string expected = n >= 1 && n <= static_cast<int32_t>(fields.size()) ? fields[static_cast<size_t>(n - 1)] : "";
        Check(NthField(Text, Delimiter, n) == expected, "NthField differs from the split", Text);
    }
}

void CheckExtractAddress(const std::string& Text)
{
    std::string address = "\x01unset";
    Smtp->ExtractAddress(Text, address);
    Check(Text.find(address) != std::string::npos, "address is not a piece of the entry", address);
    if (const size_t open = Text.find('<'); open != std::string::npos) {
        std::string inside = Text.substr(open + 1);
        inside = inside.substr(0, inside.find('<'));
        inside = inside.substr(0, inside.find('>'));
        Check(address == inside, "address is not the text in angle brackets", address);
        Check(address.find_first_of("<>") == std::string::npos, "address holds an angle bracket", address);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    Smtp = new TNMSMTP;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    FuzzedDataProvider input(Data, Size);
    const char delimiter = input.ConsumeIntegral<char>();
    const std::string text = input.ConsumeRemainingBytesAsString();
    CheckNthField(text, delimiter);
    CheckExtractAddress(text);
    return 0;
}
