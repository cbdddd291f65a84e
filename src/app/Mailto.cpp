#include "app/Mailto.h"

#include "codec/Recipients.h"

#include <algorithm>
#include <cstdint>

namespace {

const std::string Scheme = "mailto:";

char Lower(char C)
{
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

std::string LowerCase(std::string S)
{
    for (char& C : S)
        C = Lower(C);
    return S;
}

bool StartsWithNoCase(const std::string& S, const std::string& LowerPrefix)
{
    return S.size() >= LowerPrefix.size() && LowerCase(S.substr(0, LowerPrefix.size())) == LowerPrefix;
}

int HexValue(char C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    const char L = Lower(C);
    if (L >= 'a' && L <= 'f')
        return L - 'a' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at S[I], or 0 when there is none.
size_t Utf8Length(const std::string& S, size_t I)
{
    const auto Byte = [&S](size_t K) { return static_cast<uint8_t>(S[K]); };
    const uint8_t B = Byte(I);
    size_t N = 0;
    uint8_t Low = 0x80, High = 0xBF;  // range of the second byte
    if (B < 0x80)
        return 1;
    if (B >= 0xC2 && B <= 0xDF)
        N = 2;
    else if (B >= 0xE0 && B <= 0xEF) {
        N = 3;
        if (B == 0xE0)
            Low = 0xA0;  // no overlong forms
        if (B == 0xED)
            High = 0x9F;  // no surrogates
    } else if (B >= 0xF0 && B <= 0xF4) {
        N = 4;
        if (B == 0xF0)
            Low = 0x90;
        if (B == 0xF4)
            High = 0x8F;  // nothing above U+10FFFF
    } else
        return 0;
    if (I + N > S.size() || Byte(I + 1) < Low || Byte(I + 1) > High)
        return 0;
    for (size_t K = 2; K < N; ++K)
        if (Byte(I + K) < 0x80 || Byte(I + K) > 0xBF)
            return 0;
    return N;
}

// Bytes that are not UTF-8 become U+FFFD, one for each byte that starts no sequence.
std::string ValidUtf8(const std::string& S)
{
    std::string Out;
    for (size_t I = 0; I < S.size();) {
        const size_t N = Utf8Length(S, I);
        if (N == 0) {
            Out += "\xEF\xBF\xBD";
            ++I;
        } else {
            Out.append(S, I, N);
            I += N;
        }
    }
    return Out;
}

std::string PercentDecoded(const std::string& S)
{
    std::string Bytes;
    for (size_t I = 0; I < S.size(); ++I) {
        const int High = S[I] == '%' && I + 2 < S.size() ? HexValue(S[I + 1]) : -1;
        const int Low = High >= 0 ? HexValue(S[I + 2]) : -1;
        if (Low >= 0) {
            Bytes += static_cast<char>(High * 16 + Low);
            I += 2;
        } else
            Bytes += S[I];
    }
    return ValidUtf8(Bytes);
}

// The addresses are split as typed recipient entries are.
void AddAddresses(std::vector<std::string>& List, const std::string& Decoded)
{
    for (auto& Address : SplitRecipients(Decoded))
        List.push_back(std::move(Address));
}

std::string WithLineFeeds(const std::string& S)
{
    std::string Out;
    for (size_t I = 0; I < S.size(); ++I) {
        if (S[I] != '\r')
            Out += S[I];
        else {
            Out += '\n';
            if (I + 1 < S.size() && S[I + 1] == '\n')
                ++I;
        }
    }
    return Out;
}

// A subject is one header line: its line breaks become blanks.
std::string OneLine(std::string S)
{
    std::replace_if(S.begin(), S.end(), [](char C) { return C == '\r' || C == '\n'; }, ' ');
    return S;
}

void ReadField(TMailto& Mail, const std::string& Field, bool& HaveSubject, bool& HaveBody)
{
    const auto Eq = Field.find('=');
    if (Eq == std::string::npos)
        return;
    const std::string Name = LowerCase(PercentDecoded(Field.substr(0, Eq)));
    const std::string Value = PercentDecoded(Field.substr(Eq + 1));
    if (Name == "to")
        AddAddresses(Mail.To, Value);
    else if (Name == "cc")
        AddAddresses(Mail.Cc, Value);
    else if (Name == "bcc")
        AddAddresses(Mail.Bcc, Value);
    else if (Name == "subject" && !HaveSubject) {
        Mail.Subject = OneLine(Value);
        HaveSubject = true;
    } else if (Name == "body" && !HaveBody) {
        Mail.Body = WithLineFeeds(Value);
        HaveBody = true;
    }
}

} // namespace

bool IsMailto(const std::string& Argument)
{
    return StartsWithNoCase(Argument, Scheme);
}

TMailto ParseMailto(const std::string& Link)
{
    TMailto Mail;
    const std::string Rest = IsMailto(Link) ? Link.substr(Scheme.size()) : Link;
    const auto Query = Rest.find('?');
    AddAddresses(Mail.To, PercentDecoded(Rest.substr(0, Query)));
    if (Query == std::string::npos)
        return Mail;
    bool HaveSubject = false, HaveBody = false;
    size_t Start = Query + 1;
    while (Start <= Rest.size()) {
        const auto End = std::min(Rest.find('&', Start), Rest.size());
        ReadField(Mail, Rest.substr(Start, End - Start), HaveSubject, HaveBody);
        Start = End + 1;
    }
    return Mail;
}

namespace {

const std::string CcPrefix = "cc:";
const std::string BccPrefix = "bcc:";

} // namespace

std::string RecipientFieldText(const TMailto& Mail)
{
    std::string Text;
    const auto Add = [&Text](const std::string& Line) {
        if (!Text.empty())
            Text += '\n';
        Text += Line;
    };
    for (const auto& A : Mail.To)
        Add(A);
    for (const auto& A : Mail.Cc)
        Add("Cc: " + A);
    for (const auto& A : Mail.Bcc)
        Add("Bcc: " + A);
    return Text;
}

TRecipientLines SortRecipientLines(const std::vector<std::string>& Lines)
{
    TRecipientLines Sorted;
    for (const auto& Line : Lines) {
        if (StartsWithNoCase(Line, CcPrefix))
            AddAddresses(Sorted.Cc, Line.substr(CcPrefix.size()));
        else if (StartsWithNoCase(Line, BccPrefix))
            AddAddresses(Sorted.Bcc, Line.substr(BccPrefix.size()));
        else
            Sorted.To.push_back(Line);
    }
    return Sorted;
}
