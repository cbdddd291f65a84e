/*
 * Tests the address tree and its file layer. The text form puts one node per line in pre-order,
 * with one tab per level and CR LF after each line. The tests cover how the loader reads
 * indentation, line ends, a byte 00 and a level jump, and how nodes are sorted, moved and deleted.
 * They also cover how TAddressBookFile keeps a ".bad" copy of a file that loaded only part way
 * before it lets Save overwrite it. Build, Dump and Find turn level lists into trees, trees into
 * "level:text" strings, and texts into nodes. A fixture makes a scratch directory the current
 * directory so the relative file names resolve inside it.
 */
#include "support/MessageOf.h"
#include "support/TempDir.h"
#include "app/AddressTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The tree as "level:text" per node in pre-order, joined with "|".
std::string Dump(const TAddressTree& Tree)
{
    // The lambda takes itself as a parameter because a lambda cannot name itself. "|" goes before
    // every item except the first, so A with child a1 gives "0:A|1:a1".
    std::string out;
    auto walk = [&out](auto& self, const TAddressNode::TNodes& nodes) -> void {
        for (const auto& node : nodes) {
            if (!out.empty())
                out += "|";
            out += std::to_string(node->Level()) + ":" + node->Text;
            self(self, node->Children());
        }
    };
    walk(walk, Tree.Roots());
    return out;
}

// Builds a tree from "level:text" items, each placed under the last node one level up.
TAddressTree Build(std::initializer_list<std::pair<int, const char*>> Items)
{
    TAddressTree tree;
    std::vector<TAddressNode*> last;
    for (auto [level, text] : Items) {
        // last holds the newest node at each level. Resizing to the item's level drops deeper
        // entries, so last[level-1] is the parent. Example: for {0,A},{1,b},{2,c},{1,d}, at d last
        // shrinks to [A], so d goes under A.
        last.resize(static_cast<size_t>(level));
        last.push_back(tree.AddChild(level ? last[static_cast<size_t>(level) - 1] : nullptr, text));
    }
    return tree;
}

TAddressNode* Find(const TAddressTree& Tree, const std::string& Text)
{
    TAddressNode* found = nullptr;
    // The walk has no early exit, so it returns the last pre-order match, or null when no node has
    // that text.
    auto walk = [&](auto& self, const TAddressNode::TNodes& nodes) -> void {
        for (const auto& node : nodes) {
            if (node->Text == Text)
                found = node.get();
            self(self, node->Children());
        }
    };
    walk(walk, Tree.Roots());
    return found;
}

} // namespace

TEST(AddressTree, SavesPreOrderWithTabsAndCrLf)
{
    EXPECT_EQ(Build({{0, "A"}, {1, "a1"}, {1, "a2"}, {0, "B"}}).SaveToText(), "A\r\n\ta1\r\n\ta2\r\nB\r\n");
    EXPECT_EQ(Build({{0, "A"}, {1, "b"}, {2, "c"}, {1, "d"}}).SaveToText(), "A\r\n\tb\r\n\t\tc\r\n\td\r\n");
    // An empty tree saves to an empty string.
    EXPECT_EQ(TAddressTree().SaveToText(), "");
}

TEST(AddressTree, LoadsEveryLineByItsLevel)
{
    struct Case { std::string file; std::string tree; std::string savedAgain; };
    const Case cases[] = {
        {"A\r\n\ta1\r\n\ta2\r\nB\r\n", "0:A|1:a1|1:a2|0:B", "A\r\n\ta1\r\n\ta2\r\nB\r\n"},
        {"", "", ""},
        // blanks indent like tabs, one level each, in any mix; saving writes tabs
        {"A\r\n a1\r\n  x\r\n \ty\r\nB\r\n", "0:A|1:a1|2:x|2:y|0:B", "A\r\n\ta1\r\n\t\tx\r\n\t\ty\r\nB\r\n"},
        // the first line is a root whatever its indentation; later lines compare with its real level
        {"\t\tA\r\n\tb\r\nC\r\n", "0:A|1:b|0:C", "A\r\n\tb\r\nC\r\n"},
        // climbing back several levels at once
        {"A\r\n\tB\r\n\t\tC\r\n\t\t\tD\r\n\tE\r\nF", "0:A|1:B|2:C|3:D|1:E|0:F", "A\r\n\tB\r\n\t\tC\r\n\t\t\tD\r\n\tE\r\nF\r\n"},
        // an empty line after the last line end is a root with an empty text
        {"A\r\n\r\n", "0:A|0:", "A\r\n\r\n"},
        // trailing blanks stay in the text; a blank-only line is an empty text at its level
        {"A  \r\n \r\n", "0:A  |1:", "A  \r\n\t\r\n"},
        // a byte 00 ends the text
        {std::string("A\r\n\tb\0\r\nC\r\n", 12), "0:A|1:b", "A\r\n\tb\r\n"},
        {std::string("\0A\r\n", 4), "", ""},
        // CR, LF and CR LF all end lines; LF CR leaves an empty line between
        {"A\rB\nC\r\nD\n\rE\r", "0:A|0:B|0:C|0:D|0:|0:E", "A\r\nB\r\nC\r\nD\r\n\r\nE\r\n"},
        {"A\n\r\tb", "0:A|0:|1:b", "A\r\n\r\n\tb\r\n"},
    };
    for (const auto& c : cases) {
        // Every case starts from a tree holding "old", so the expected dumps show that
        // LoadFromText replaces the whole content.
        TAddressTree tree = Build({{0, "old"}});
        tree.LoadFromText(c.file);
        EXPECT_EQ(Dump(tree), c.tree) << testing::PrintToString(c.file);
        EXPECT_EQ(tree.SaveToText(), c.savedAgain) << testing::PrintToString(c.file);
    }
}

TEST(AddressTree, LeadingBlanksOfATextAreReadBackAsIndentation)
{
    TAddressTree tree = Build({{0, "A"}, {0, " B"}, {0, "\tC"}});
    // A text beginning with a blank or a tab saves with whitespace that looks like indentation.
    // Loading it back therefore makes B and C children of A and strips that whitespace.
    tree.LoadFromText(tree.SaveToText());
    EXPECT_EQ(Dump(tree), "0:A|1:B|1:C");
}

TEST(AddressTree, LevelJumpStopsTheLoadAndKeepsTheNodesBefore)
{
    struct Case { std::string file; std::string message; std::string kept; };
    const Case cases[] = {
        {"A\r\n\ta1\r\n\t\t\tbad one\r\nB\r\n", "Invalid level (3) for item \"bad one\"", "0:A|1:a1"},
        {"\t\tA\r\n\t\tB\r\n", "Invalid level (2) for item \"B\"", "0:A"},
        {"A\r\n  %s %d\r\n", "Invalid level (2) for item \"%s %d\"", "0:A"},
    };
    for (const auto& c : cases) {
        TAddressTree tree;
        // Each expected message gives the bad item's level and its text. The third case shows that
        // % sequences appear verbatim. The kept dump shows the nodes read before the bad line
        // remain.
        EXPECT_EQ(MessageOf<ETreeViewError>([&] { tree.LoadFromText(c.file); }), c.message)
            << testing::PrintToString(c.file);
        EXPECT_EQ(Dump(tree), c.kept);
    }
}

TEST(AddressTree, SortsEveryLevelAlphabeticallyThenLowerCaseFirst)
{
    TAddressTree tree = Build({{0, "b"}, {1, "y"}, {1, "X"}, {1, "x"}, {0, "B"}, {0, "Aa"},
                               {1, "z"}, {2, "k"}, {2, "K"}, {1, "a"}, {0, "ab"}, {0, "a"}, {0, "a"}});
    tree.Sort();
    // Expected order at every level: letters compared without case first, then lower case before
    // upper when they tie. So "a","a","Aa","ab" come before "b","B", and k comes before K under z.
    EXPECT_EQ(Dump(tree), "0:a|0:a|0:Aa|1:a|1:z|2:k|2:K|0:ab|0:b|1:x|1:X|1:y|0:B");

    TAddressTree siblings = Build({{0, "r"}, {1, "c"}, {1, "B"}, {1, "a"}, {0, "q"}});
    // Given one child, SortSiblings sorts only that child's sibling group: r's children c,B,a
    // become a,B,c, while the roots r and q keep their order.
    siblings.SortSiblings(Find(siblings, "B"));
    EXPECT_EQ(Dump(siblings), "0:r|1:a|1:B|1:c|0:q");
}

TEST(AddressTree, MoveMakesTheNodeTheTargetsLastChild)
{
    TAddressTree tree = Build({{0, "G"}, {1, "g1"}, {2, "deep"}, {1, "g2"}, {0, "leaf"}, {0, "H"}, {1, "h1"}});

    // Moving a node onto itself or into its own descendant returns false and leaves the tree as it
    // was.
    EXPECT_FALSE(tree.MoveTo(Find(tree, "G"), Find(tree, "G")));
    EXPECT_FALSE(tree.MoveTo(Find(tree, "G"), Find(tree, "deep")));
    EXPECT_EQ(Dump(tree), "0:G|1:g1|2:deep|1:g2|0:leaf|0:H|1:h1");

    // G moves with its whole subtree, and every level under it rises by one. Moving h1 next puts
    // it after deep as g1's last child and leaves H childless.
    EXPECT_TRUE(tree.MoveTo(Find(tree, "G"), Find(tree, "leaf")));
    EXPECT_EQ(Dump(tree), "0:leaf|1:G|2:g1|3:deep|2:g2|0:H|1:h1");
    EXPECT_TRUE(tree.MoveTo(Find(tree, "h1"), Find(tree, "g1")));
    EXPECT_EQ(Dump(tree), "0:leaf|1:G|2:g1|3:deep|3:h1|2:g2|0:H");
    EXPECT_FALSE(Find(tree, "H")->HasChildren());
}

TEST(AddressTree, DeleteRemovesTheWholeSubtree)
{
    TAddressTree tree = Build({{0, "A"}, {0, "G"}, {1, "g1"}, {2, "deep"}, {1, "g2"}, {0, "B"}});
    tree.Delete(Find(tree, "G"));
    EXPECT_EQ(Dump(tree), "0:A|0:B");
    tree.Delete(Find(tree, "A"));
    tree.Delete(Find(tree, "B"));
    EXPECT_TRUE(tree.Empty());
}

// Random byte files: the loader either builds a tree or stops with the level failure, and
// what it built saves and loads back to itself.
TEST(AddressTree, RandomFilesLoadOrFailCleanly)
{
    // A fixed seed makes any failure repeat. The alphabet lists tab and LF twice so they are drawn
    // more often, alongside blanks, CR, byte 00 and a few letters.
    std::mt19937 random(20261211);
    const char alphabet[] = {'\t', '\t', ' ', '\r', '\n', '\n', '\0', 'a', 'B', '%'};
    int loaded = 0, failed = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string file(random() % 200, '\0');
        for (char& c : file)
            c = random() % 4 ? alphabet[random() % sizeof alphabet] : static_cast<char>(random());
        TAddressTree tree;
        try {
            tree.LoadFromText(file);
            ++loaded;
        } catch (const ETreeViewError& e) {
            // rfind with position 0 returns 0 only when the message starts with the prefix.
            ASSERT_EQ(e.Message.rfind("Invalid level (", 0), 0u) << e.Message;
            ++failed;
        }
        // The tree is saved whether the load finished or stopped, and its saved text must load and
        // save back unchanged.
        std::string saved = tree.SaveToText();
        TAddressTree again;
        again.LoadFromText(saved);
        ASSERT_EQ(again.SaveToText(), saved) << testing::PrintToString(file);
    }
    // Both minimums make sure the random files take the success path and the failure path often
    // enough to count.
    EXPECT_GT(loaded, 100);
    EXPECT_GT(failed, 100);
}

// --- files, in a scratch directory that is the current directory ---

class AddressBookFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // The directory name joins the process id and the test name, so concurrent runs and
        // separate tests never share it. remove_all clears leftovers from an earlier run.
        previous = fs::current_path();
        dir = fs::temp_directory_path() / ("qp-book-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override
    {
        // The old current directory is restored before the scratch one is removed, so the removal
        // does not delete the directory the process is standing in.
        fs::current_path(previous);
        fs::remove_all(dir);
    }

    fs::path previous, dir;
};

TEST_F(AddressBookFiles, SaveAndLoadUseTheRelativeNamesInTheirFailures)
{
    TAddressTree tree = Build({{0, "A"}, {1, "a1"}, {1, "a2"}, {0, "B"}});
    // A failed open throws before anything is replaced, so the tree keeps its four nodes.
    EXPECT_EQ(MessageOf<EFOpenError>([&] { tree.LoadFromFile("mailtos.qpf"); }), "Cannot open file mailtos.qpf");
    EXPECT_EQ(Dump(tree), "0:A|1:a1|1:a2|0:B");

    tree.SaveToFile("mailtos.qpf");
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\n\ta1\r\n\ta2\r\nB\r\n");
    TempDir::Write("mailtos.qpf", "longer content than the tree has, to be truncated\r\n");
    // Saving an empty tree truncates the longer existing file to zero bytes.
    TAddressTree().SaveToFile("mailtos.qpf");
    EXPECT_EQ(fs::file_size("mailtos.qpf"), 0u);
    tree.LoadFromFile("mailtos.qpf");
    EXPECT_TRUE(tree.Empty());

    fs::create_directory("bkup.qpf");
    // A directory in the file's place makes creation fail, and the message uses the relative name
    // as given.
    EXPECT_EQ(MessageOf<EFCreateError>([&] { tree.SaveToFile("bkup.qpf"); }), "Cannot create file bkup.qpf");
}

TEST_F(AddressBookFiles, AFileThatFailsPartWayIsKeptBeforeItIsOverwritten)
{
    const std::string original = "A\r\n\ta1\r\n\t\t\tbad\r\nB\r\n\tb1\r\n";
    TempDir::Write("mailtos.qpf", original);
    // The TAddressBookFile object carries state from Load to Save: after a partial load, the
    // message it throws extends the level error with the name of the copy it kept.
    TAddressBookFile file("mailtos.qpf");
    TAddressTree tree;
    const std::string keptAsBad = "Invalid level (3) for item \"bad\"\n\nOnly the lines before this item were loaded. "
                                  "The whole file is kept as \"mailtos.qpf.bad\".";
    EXPECT_EQ(MessageOf<ETreeViewError>([&] { file.Load(tree); }), keptAsBad);
    EXPECT_EQ(Dump(tree), "0:A|1:a1");
    EXPECT_EQ(TempDir::Read("mailtos.qpf.bad"), original);

    tree.AddRoot("new");
    // The copy exists, so Save overwrites the file with the loaded nodes plus "new" and leaves the
    // .bad copy as it was.
    file.Save(tree);
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\n\ta1\r\nnew\r\n");
    EXPECT_EQ(TempDir::Read("mailtos.qpf.bad"), original);

    // The same bad file again reuses its copy; another one gets the next free name.
    TempDir::Write("mailtos.qpf", original);
    // Loading the same content again reuses mailtos.qpf.bad. Different bad content takes the next
    // free name, bad2.
    EXPECT_EQ(MessageOf<ETreeViewError>([&] { file.Load(tree); }), keptAsBad);
    EXPECT_FALSE(fs::exists("mailtos.qpf.bad2"));
    TempDir::Write("mailtos.qpf", "X\r\n\t\tY\r\n");
    EXPECT_EQ(MessageOf<ETreeViewError>([&] { file.Load(tree); }),
              "Invalid level (2) for item \"Y\"\n\nOnly the lines before this item were loaded. "
              "The whole file is kept as \"mailtos.qpf.bad2\".");
    EXPECT_EQ(TempDir::Read("mailtos.qpf.bad"), original);
    EXPECT_EQ(TempDir::Read("mailtos.qpf.bad2"), "X\r\n\t\tY\r\n");

    // A good load ends the protection.
    TempDir::Write("mailtos.qpf", "C\r\n");
    // A clean load succeeds and replaces the tree.
    file.Load(tree);
    EXPECT_EQ(Dump(tree), "0:C");
}

TEST_F(AddressBookFiles, TextAfterAByteZeroIsKeptInACopy)
{
    // In UTF-16 every second byte is 00, so the text ends after "A". Load returns this notice
    // instead of throwing.
    const std::string utf16 = std::string("A\0\r\0\n\0B\0\r\0\n\0", 12); // saved as UTF-16 by an editor
    TempDir::Write("mailtos.qpf", utf16);
    TAddressBookFile file("mailtos.qpf");
    TAddressTree tree;
    EXPECT_EQ(file.Load(tree), "Only the lines before a byte 00 in mailtos.qpf were loaded. "
                               "The whole file is kept as \"mailtos.qpf.bad\".");
    EXPECT_EQ(Dump(tree), "0:A");
    EXPECT_EQ(TempDir::Read("mailtos.qpf.bad"), utf16);

    // Nothing but bytes 00 after the first one: nothing is lost, nothing is said.
    TempDir::Write("mailtos.qpf", std::string("C\r\n\0\0", 5));
    // When only 00 bytes follow the first one, nothing is lost, so Load returns an empty string
    // and makes no copy.
    EXPECT_EQ(file.Load(tree), "");
    EXPECT_EQ(Dump(tree), "0:C");
    EXPECT_FALSE(fs::exists("mailtos.qpf.bad2"));
}

TEST_F(AddressBookFiles, WithoutRoomForACopyTheUnreadFileIsNotOverwritten)
{
    const std::string original = "A\r\n\t\tbad\r\nB\r\n";
    TempDir::Write("mailtos.qpf", original);
    fs::create_directory("mailtos.qpf.bad");
    // Directories occupy mailtos.qpf.bad and bad2 through bad100, leaving no name for a copy. The
    // error names mailtos.qpf.bad.
    for (int n = 2; n <= 100; ++n)
        fs::create_directory("mailtos.qpf.bad" + std::to_string(n));
    TAddressBookFile file("mailtos.qpf");
    TAddressTree tree;
    EXPECT_EQ(MessageOf<ETreeViewError>([&] { file.Load(tree); }),
              "Invalid level (2) for item \"bad\"\n\nOnly the lines before this item were loaded. "
              "No copy of the whole file could be kept (Cannot create file mailtos.qpf.bad), "
              "so it is not overwritten until one is.");
    tree.AddRoot("new");
    // While no copy exists, Save throws and the unread file stays as it was.
    EXPECT_EQ(MessageOf<EFCreateError>([&] { file.Save(tree); }), "Cannot create file mailtos.qpf.bad");
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), original);

    fs::remove("mailtos.qpf.bad");
    // Once the .bad name is free, Save keeps the original there first and then writes the tree.
    file.Save(tree);
    EXPECT_EQ(TempDir::Read("mailtos.qpf.bad"), original);
    EXPECT_EQ(TempDir::Read("mailtos.qpf"), "A\r\nnew\r\n");
}
