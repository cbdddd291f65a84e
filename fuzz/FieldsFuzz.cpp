// libFuzzer target: the text helpers that take recipients apart. NthField agrees with a
// plain split at the delimiter; ExtractAddress gives a piece of the entry, and of an entry
// with "<" the text between it and the next ">", which never holds an angle bracket.
// SplitRecipients loses nothing but blanks and separators, gives pieces without blanks around
// them, and splits none of its pieces again.
#include "FuzzSupport.h"
#include "codec/Recipients.h"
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

void CheckSplitRecipients(const std::string& Entry)
{
    const std::vector<std::string> pieces = SplitRecipients(Entry);
    size_t at = 0;
    for (const auto& piece : pieces) {
        Check(!piece.empty(), "empty recipient", Entry);
        Check(piece.front() != ' ' && piece.front() != '\t' && piece.back() != ' ' && piece.back() != '\t',
              "recipient with blanks around it", piece);
        const size_t found = Entry.find(piece, at);
        Check(found != std::string::npos, "recipient not in the entry, in order", piece);
        Check(Entry.find_first_not_of(" \t,;", at) >= found, "text lost between recipients", Entry.substr(at, found - at));
        at = found + piece.size();
        const std::vector<std::string> again = SplitRecipients(piece);
        Check(again.size() == 1 && again[0] == piece, "a recipient splits again", piece);
    }
    Check(Entry.find_first_not_of(" \t,;", at) == std::string::npos, "text lost after the last recipient", Entry.substr(at));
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
    CheckSplitRecipients(text);
    return 0;
}
