// libFuzzer target: any bytes as a profile file, then writes of fuzzed values. Every read
// gives one line of at most 2047 characters; a written value reads back as written (one
// line, trimmed, one pair of quotes off); no other key changes its value.
#include "FuzzSupport.h"
#include "rtl/Exceptions.h"
#include "rtl/IniFile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string& ProfilePath()
{
    static const std::string path = [] {
        std::string p = ScratchPath("profile.ini");
        std::atexit([] { std::remove(ProfilePath().c_str()); });
        return p;
    }();
    return path;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string Trimmed(std::string s)
{
    while (!s.empty() && IsBlank(s.back()))
        s.pop_back();
    size_t first = 0;
    while (first < s.size() && IsBlank(s[first]))
        ++first;
    return s.substr(first);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A fuzzed name that the file can hold: one line, none of the characters that end a
// section name or a key or make a key look like a header, no blanks around it.
std::string UsableName(std::string name)
{
    std::erase_if(name, [](char c) { return c == '\r' || c == '\n' || c == ']' || c == '=' || c == '['; });
    return Trimmed(name);
}

// What a value written reads back as.
std::string ReadBackOf(const std::string& value)
{
    std::string s = value;
    std::replace(s.begin(), s.end(), '\r', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
    s = Trimmed(s);
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return s.substr(0, 2047);
}

using TValues = std::map<std::pair<std::string, std::string>, std::string>;

TValues ReadAll(const TIniFile& ini, const std::vector<std::string>& sections, const std::vector<std::string>& keys)
{
    TValues values;
    for (const auto& section : sections)
        for (const auto& key : keys) {
            std::string value = ini.ReadString(section, key, "\x01missing");
            Check(value.size() <= 2047, "value longer than 2047", value);
            Check(value.find_first_of("\r\n") == std::string::npos, "value with a line break", value);
            values[{Lower(section), Lower(key)}] = value;
        }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    FuzzedDataProvider input(Data, Size);
    const std::string text = input.ConsumeRandomLengthString(1 << 16);
    {
        std::ofstream file(ProfilePath(), std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::vector<std::string> sections = {"account1", "Account2", "s"};
    std::vector<std::string> keys = {"name", "MailServer", "k"};
    sections.push_back(UsableName(input.ConsumeRandomLengthString(40)));
    keys.push_back(UsableName(input.ConsumeRandomLengthString(40)));

    TIniFile ini(ProfilePath());
    TValues before = ReadAll(ini, sections, keys);
    for (int writes = 0; writes < 4 && input.remaining_bytes() > 0; ++writes) {
        const std::string& section = sections[input.ConsumeIntegralInRange<size_t>(0, sections.size() - 1)];
        const std::string& key = keys[input.ConsumeIntegralInRange<size_t>(0, keys.size() - 1)];
        const std::string value = input.ConsumeRandomLengthString(3000);
        try {
            ini.WriteString(section, key, value);
        } catch (const Exception& e) {
            Fail("write failed", e.Message);
        }
        TValues after = ReadAll(ini, sections, keys);
        const auto written = std::make_pair(Lower(section), Lower(key));
        Check(after[written] == ReadBackOf(value), "written value does not read back", after[written]);
        for (const auto& [name, old] : before)
            if (name != written)
                Check(after[name] == old, "another key changed", name.first + "/" + name.second + "=" + after[name]);
        before = std::move(after);
    }
    return 0;
}
