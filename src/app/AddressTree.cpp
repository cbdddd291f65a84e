/*
 * Keeps an address book as a tree of text nodes, each owning its children through unique_ptr, and
 * converts it to and from text where each line's leading tabs or spaces give its depth.
 * TAddressTree edits, sorts, saves and loads the nodes, and Place fits each loaded line relative
 * to the line before. TAddressBookFile wraps one file: when Load could not read all of the file,
 * it keeps the raw bytes, and Save first tries KeepCopy to write them to a ".bad" file. The file
 * is therefore not overwritten until that copy exists.
 */
#include "AddressTree.h"

#include "rtl/Collation.h"
#include "rtl/Streams.h"
#include "rtl/StringList.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// KeepCopy tries "name.bad", then "name.bad2", and so on up to "name.bad100".
constexpr int MaxCopies = 100;

// Writes Bytes to a file opened with Flags; false when O_EXCL finds the file there.
bool WriteFile(const std::string& FileName, const std::string& Bytes, int Flags)
{
    // The process umask trims the 0666 mode, and O_CLOEXEC keeps the handle out of child
    // processes.
    int handle = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | Flags, 0666);
    // EEXIST is a normal outcome only for an O_EXCL create. Every other open failure throws.
    if (handle < 0 && errno == EEXIST && (Flags & O_EXCL))
        return false;
    if (handle < 0)
        throw EFCreateError(FormatMessage("Cannot create file %s", FileName));
    size_t done = 0;
    while (done < Bytes.size()) {
        ssize_t n = ::write(handle, Bytes.data() + done, Bytes.size() - done);
        // A write interrupted by a signal is retried, and a short write continues where it
        // stopped. A zero or failed write ends the loop and is reported below.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The handle is closed before any throw, and a failed close counts as a failed write.
    bool closed = ::close(handle) == 0;
    if (done < Bytes.size() || !closed)
        throw EWriteError("Stream write error");
    return true;
}

std::string ReadFile(const std::string& FileName)
{
    TMemoryStream stream;
    stream.LoadFromFile(FileName);
    return stream.ToString();
}

bool HoldsContent(const std::string& FileName, const std::string& Content)
{
    try {
        return ReadFile(FileName) == Content;
    } catch (const EStreamError&) {
        return false; // missing or unreadable: not a copy we can reuse
    }
}

void SaveNodes(const TAddressNode::TNodes& Nodes, size_t Level, std::string& Out)
{
    for (const auto& node : Nodes) {
        // Each node is written as one tab per level, then its text and CR LF. Children follow
        // their parent, so LoadFromText rebuilds the same shape.
        Out.append(Level, '\t');
        Out += node->Text;
        Out += "\r\n";
        SaveNodes(node->Children(), Level + 1, Out);
    }
}

void SortNodes(TAddressNode::TNodes& Nodes, const TTextOrder& Order)
{
    // stable_sort keeps nodes whose texts compare equal in their previous order. Order returns a
    // negative number when a sorts before b.
    std::stable_sort(Nodes.begin(), Nodes.end(), [&Order](const auto& a, const auto& b) {
        return Order(a->Text, b->Text) < 0;
    });
}

} // namespace

int TAddressNode::Level() const
{
    int level = 0;
    for (const TAddressNode* node = FParent; node; node = node->FParent)
        ++level;
    return level;
}

bool TAddressNode::IsSelfOrAncestorOf(const TAddressNode* Node) const
{
    // The walk starts at Node itself, so a node counts as its own ancestor.
    for (; Node; Node = Node->FParent)
        if (Node == this)
            return true;
    return false;
}

TAddressNode::TNodes& TAddressTree::SiblingsOf(const TAddressNode* Node)
{
    return Node->FParent ? Node->FParent->FChildren : FRoots;
}

TAddressNode* TAddressTree::AddRoot(std::string Text)
{
    return AddChild(nullptr, std::move(Text));
}

TAddressNode* TAddressTree::AddChild(TAddressNode* Parent, std::string Text)
{
    auto& siblings = Parent ? Parent->FChildren : FRoots;
    siblings.push_back(std::make_unique<TAddressNode>(std::move(Text), Parent));
    return siblings.back().get();
}

void TAddressTree::Delete(TAddressNode* Node)
{
    auto& siblings = SiblingsOf(Node);
    // Erasing the unique_ptr frees the node and its whole subtree, so any pointers into that
    // subtree are invalid afterwards.
    std::erase_if(siblings, [Node](const auto& sibling) { return sibling.get() == Node; });
}

bool TAddressTree::MoveTo(TAddressNode* Node, TAddressNode* Target)
{
    // A node cannot be moved under itself or one of its descendants. That would unhook the subtree
    // into a loop, so the call returns false.
    if (Node->IsSelfOrAncestorOf(Target))
        return false;
    auto& siblings = SiblingsOf(Node);
    auto at = std::find_if(siblings.begin(), siblings.end(), [Node](const auto& s) { return s.get() == Node; });
    // Node must be in its sibling list and Target must be a node. The moved node keeps its
    // children and goes to the end of Target's child list.
    std::unique_ptr<TAddressNode> moving = std::move(*at);
    siblings.erase(at);
    moving->FParent = Target;
    Target->FChildren.push_back(std::move(moving));
    return true;
}

void TAddressTree::Sort(const TTextOrder& Order)
{
    // Breadth by breadth, without recursion: every list of siblings once.
    std::vector<TAddressNode::TNodes*> pending{&FRoots};
    // pending is used as a stack. Each list is sorted before its children's lists are pushed, and
    // those pointers stay valid because sorting moves unique_ptrs, not the nodes' child vectors.
    while (!pending.empty()) {
        TAddressNode::TNodes* nodes = pending.back();
        pending.pop_back();
        SortNodes(*nodes, Order);
        for (auto& node : *nodes)
            if (node->HasChildren())
                pending.push_back(&node->FChildren);
    }
}

void TAddressTree::SortSiblings(TAddressNode* Node, const TTextOrder& Order)
{
    SortNodes(SiblingsOf(Node), Order);
}

std::string TAddressTree::SaveToText() const
{
    std::string out;
    SaveNodes(FRoots, 0, out);
    return out;
}

void TAddressTree::LoadFromText(const std::string& Text)
{
    Clear();
    TStringList lines;
    lines.SetText(Text.substr(0, Text.find('\0'))); // a byte 00 ends the text
    TAddressNode* previous = nullptr;
    for (const std::string& line : lines.Lines()) {
        // Tabs and spaces each count as one level. A line of blanks only gets an indent equal to
        // its length and empty text.
        size_t indent = std::min(line.find_first_not_of("\t "), line.size());
        previous = Place(previous, indent, line.substr(indent));
    }
}

// The new node's place relative to the node made from the line before it.
TAddressNode* TAddressTree::Place(TAddressNode* Previous, size_t Level, std::string Text)
{
    // The first line becomes a root whatever its indent.
    if (!Previous)
        return AddRoot(std::move(Text));
    const size_t previousLevel = static_cast<size_t>(Previous->Level());
    // A line at the same level becomes a sibling of the previous node, and a line one level deeper
    // becomes its child.
    if (Level == previousLevel)
        return AddChild(Previous->FParent, std::move(Text));
    if (Level == previousLevel + 1)
        return AddChild(Previous, std::move(Text));
    // For a previous node at level 3 and a line at level 1, the loop climbs two parents to the
    // level-1 ancestor, and the new node joins that ancestor's parent.
    if (Level < previousLevel) {
        TAddressNode* ancestor = Previous;
        for (size_t level = previousLevel; level > Level; --level)
            ancestor = ancestor->FParent;
        return AddChild(ancestor->FParent, std::move(Text));
    }
    // A line more than one level deeper than the line before has no parent to take it, so it
    // throws. Nodes made from earlier lines stay in the tree.
    std::string message = FormatMessage("Invalid level (%d) for item \"%s\"", static_cast<long long>(Level));
    throw ETreeViewError(FormatMessage(message, Text));
}

void TAddressTree::SaveToFile(const std::string& FileName) const
{
    WriteFile(FileName, SaveToText(), O_TRUNC);
}

void TAddressTree::LoadFromFile(const std::string& FileName)
{
    LoadFromText(ReadFile(FileName));
}

// --- TAddressBookFile ---

std::string TAddressBookFile::Load(TAddressTree& Tree)
{
    const std::string content = ReadFile(FFileName);
    // The bytes are stored and marked pending before parsing, so a throw below leaves them for
    // KeepCopy.
    FUnreadContent = content;
    FCopyPending = true;
    try {
        Tree.LoadFromText(content);
    } catch (const ETreeViewError& failure) {
        throw ETreeViewError(failure.Message + "\n\nOnly the lines before this item were loaded. " + CopyNote());
    }
    // Bytes 00 alone after the first one lose nothing.
    const size_t end = content.find('\0');
    // NUL bytes after the first one lose nothing. Any other byte past the first NUL means lines
    // were cut off, so the caller gets a note instead of an exception.
    if (end != std::string::npos && content.find_first_not_of('\0', end) != std::string::npos)
        return "Only the lines before a byte 00 in " + FFileName + " were loaded. " + CopyNote();
    // A fully loaded file needs no copy.
    FCopyPending = false;
    FUnreadContent.clear();
    return {};
}

std::string TAddressBookFile::CopyNote()
{
    try {
        // A failed KeepCopy becomes part of the note instead of an exception. FCopyPending stays
        // set, so the next Save tries the copy again.
        return "The whole file is kept as \"" + KeepCopy() + "\".";
    } catch (const EStreamError& copyFailure) {
        return "No copy of the whole file could be kept (" + copyFailure.Message +
               "), so it is not overwritten until one is.";
    }
}

void TAddressBookFile::Save(const TAddressTree& Tree)
{
    // If the copy cannot be made, KeepCopy throws before the file is rewritten.
    if (FCopyPending)
        KeepCopy();
    Tree.SaveToFile(FFileName);
}

std::string TAddressBookFile::KeepCopy()
{
    for (int n = 1; n <= MaxCopies; ++n) {
        std::string name = FFileName + ".bad" + (n > 1 ? std::to_string(n) : "");
        // A name that already holds exactly the unread bytes is reused, so loading the same bad
        // file again does not pile up copies. O_EXCL makes WriteFile skip, rather than overwrite,
        // a name that holds something else.
        if (HoldsContent(name, FUnreadContent) || WriteFile(name, FUnreadContent, O_EXCL)) {
            FCopyPending = false;
            FUnreadContent.clear();
            return name;
        }
    }
    // Reached only when all MaxCopies names hold other content or could not be read.
    throw EFCreateError(FormatMessage("Cannot create file %s", FFileName + ".bad"));
}
