/*
 * Covers TStringList: splitting text into lines at CR, LF or CR LF, joining lines back with CR LF,
 * index-checked editing, and sorted mode. Each test builds a list through the public calls and
 * compares Lines() or the message of the raised EListError.
 */
#include "support/MessageOf.h"

#include "rtl/Exceptions.h"
#include "rtl/StringList.h"

#include <gtest/gtest.h>

TEST(StringList, SetTextSplitsAtEveryLineBreak)
{
    struct Case { const char* text; std::vector<std::string> lines; };
    // Worked splits: LF then CR is two breaks with an empty line between, while CR LF is one
    // break; a final break adds no empty line, so two CR LF pairs give two empty lines.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\n", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
        {"a\n\rb", {"a", "", "b"}},
        {"\r\n\r\n", {"", ""}},
        {"a\r", {"a"}},
    };
    for (const auto& c : cases) {
        TStringList list;
        list.SetText(c.text);
        EXPECT_EQ(list.Lines(), c.lines) << "text: " << testing::PrintToString(std::string(c.text));
    }
}

TEST(StringList, TextEndsEveryLineWithCrLf)
{
    TStringList list;
    // An empty list gives an empty string, not a lone line end.
    EXPECT_EQ(list.Text(), "");
    list.Add("one");
    list.Add("");
    list.Add("three");
    EXPECT_EQ(list.Text(), "one\r\n\r\nthree\r\n");
}

TEST(StringList, EditingKeepsOrderAndChecksIndexes)
{
    TStringList list;
    list.Add("b");
    list.Insert(0, "a");
    list.Add("c");
    // After the insert and adds the list is a, b, c; Put replaces index 2, then Delete removes b.
    list.Put(2, "C");
    list.Delete(1);
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a", "C"}));
    // Index 2 equals Count, one past the last, and the message carries the index asked for.
    EXPECT_EQ(MessageOf<EListError>([&] { list.Get(2); }), "List index out of bounds (2)");
    EXPECT_EQ(MessageOf<EListError>([&] { list.Delete(-1); }), "List index out of bounds (-1)");

    TStringList copy;
    copy.Assign(list);
    // Clearing the original leaves the copy's two lines, so Assign copied them.
    list.Clear();
    EXPECT_EQ(copy.Count(), 2);
    EXPECT_EQ(list.Count(), 0);
}

TEST(StringList, SortedListInsertsCaseInsensitivelyAndRefusesPut)
{
    TStringList list;
    list.SetSorted(true);
    // ALPHA is dropped as a duplicate of Alpha under the case-insensitive comparison, and the
    // spelling added first stays.
    for (const char* s : {"delta", "Alpha", "charlie", "bravo", "ALPHA"})
        list.Add(s);
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"Alpha", "bravo", "charlie", "delta"}));

    TStringList plain;
    plain.SetText("zulu\r\nBravo\r\nyankee\r\n");
    // Assigning into a sorted list sorts the copied lines: zulu, Bravo, yankee come out as Bravo,
    // yankee, zulu.
    list.Assign(plain);
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"Bravo", "yankee", "zulu"})) << "assigned lines are kept in order";
    try {
        list.Put(0, "x");
        FAIL() << "Put on a sorted list must fail";
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "Operation not allowed on sorted string list");
    }
}
