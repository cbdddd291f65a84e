#include "Unit2.h"

#include "app/Application.h"
#include "app/FormLayout.h"
#include "app/LocaleOrder.h"
#include "app/Quillpost.h"
#include "app/WindowState.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <filesystem>

namespace {

const char* const DragFormat = "application/x-quillpost-address-node";

// A node's text holds no line breaks and no byte 00, which would split it in the file, and
// does not begin with blanks or tabs, which would be read back as indentation.
std::string NodeText(const QString& Text)
{
    std::string text = Str(Text);
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return text.substr(std::min(text.find_first_not_of("\t "), text.size()));
}

// A new last line of Memo. An empty last line (the text ends with a line break, as after
// pressing Enter) is filled rather than left as an empty entry before the new one.
void AppendLine(QPlainTextEdit* Memo, const QString& Line)
{
    QTextCursor end(Memo->document());
    end.movePosition(QTextCursor::End);
    if (end.block().text().isEmpty() && end.block().previous().isValid())
        end.deletePreviousChar();
    Memo->appendPlainText(Line);
}

QString ShownText(const TAddressNode* Node)
{
    return QStr(Node->Text);
}

TAddressNode* NodeOfItem(const QTreeWidgetItem* Item)
{
    return Item ? reinterpret_cast<TAddressNode*>(Item->data(0, Qt::UserRole).value<quintptr>()) : nullptr;
}

// ImageList1's one picture: a small envelope.
QIcon NodeImage()
{
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setPen(QColor(64, 64, 96));
    painter.setBrush(QColor(255, 248, 220));
    painter.drawRect(1, 3, 13, 9);
    painter.drawLine(1, 3, 8, 9);
    painter.drawLine(14, 3, 8, 9);
    return QIcon(picture);
}

} // namespace

// --- TAddressTreeView ---

TAddressTreeView::TAddressTreeView(TForm2* Form)
    : QTreeWidget(Form), FForm(Form)
{
}

void TAddressTreeView::mousePressEvent(QMouseEvent* Event)
{
    FForm->TreeView1MouseDown(Event->position().toPoint());
    QTreeWidget::mousePressEvent(Event);
    if (Event->button() == Qt::RightButton)
        if (QTreeWidgetItem* item = itemAt(Event->position().toPoint()))
            setCurrentItem(item);
}

// Return or Space does what a double click does; Delete is the "Delete" button.
void TAddressTreeView::keyPressEvent(QKeyEvent* Event)
{
    const bool editing = state() == EditingState;
    switch (editing ? 0 : Event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (QTreeWidgetItem* item = currentItem(); item && item->childCount() > 0)
            item->setExpanded(!item->isExpanded());
        else
            Guard([this] { FForm->TreeView1DblClick(); });
        return;
    case Qt::Key_Delete:
        Guard([this] { FForm->Button3Click(); });
        return;
    default:
        QTreeWidget::keyPressEvent(Event);
    }
}

void TAddressTreeView::mouseDoubleClickEvent(QMouseEvent* Event)
{
    QTreeWidget::mouseDoubleClickEvent(Event);
    Guard([this] { FForm->TreeView1DblClick(); });
}

// The drag carries no data of its own: the drop moves DragNode.
void TAddressTreeView::startDrag(Qt::DropActions)
{
    auto* drag = new QDrag(this);
    auto* payload = new QMimeData;
    payload->setData(DragFormat, {});
    drag->setMimeData(payload);
    drag->exec(Qt::MoveAction);
}

void TAddressTreeView::dragEnterEvent(QDragEnterEvent* Event)
{
    dragMoveEvent(Event);
}

void TAddressTreeView::dragMoveEvent(QDragMoveEvent* Event)
{
    if (FForm->TreeView1DragOver(Event->source()))
        Event->acceptProposedAction();
    else
        Event->ignore();
}

void TAddressTreeView::dropEvent(QDropEvent* Event)
{
    const QObject* source = Event->source();
    const QPoint at = Event->position().toPoint();
    Event->acceptProposedAction();
    stopAutoScroll();
    setState(NoState);
    Guard([&] { FForm->TreeView1DragDrop(source, at); });
}

// --- TForm2 ---

TForm2::TForm2(QWidget* Parent)
    : QWidget(Parent, Qt::Tool | Qt::WindowStaysOnTopHint)
{
    setWindowTitle("Address Book");
    setWindowIcon(AppIcon());
    setFont(FormFont());
    auto* layout = new TFormLayout(this, {240, 253});

    TreeView1 = new TAddressTreeView(this);
    layout->Add(TreeView1, {4, 4, 229, 201}, {.SizeX = 1, .SizeY = 1});
    TreeView1->setFrameShape(QFrame::NoFrame);
    TreeView1->viewport()->setCursor(Qt::PointingHandCursor);
    TreeView1->setHeaderHidden(true);
    TreeView1->setDragEnabled(true);
    TreeView1->setAcceptDrops(true);
    TreeView1->setDragDropMode(QAbstractItemView::DragDrop);
    TreeView1->setMouseTracking(true); // hot tracking
    TreeView1->setIndentation(19);
    TreeView1->setIconSize(QSize(16, 16));
    TreeView1->setRootIsDecorated(true);
    TreeView1->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    if (QStyle* lines = QStyleFactory::create("Windows")) { // draws the tree's lines
        lines->setParent(TreeView1);
        TreeView1->setStyle(lines);
    }
    QPalette palette = TreeView1->palette(); // the selection stays visible without focus
    for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
        palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    TreeView1->setPalette(palette);
    connect(TreeView1, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) { Guard([this, item] { LabelEdited(item); }); });

    Button1 = new QPushButton("Add Node", this);
    layout->Add(Button1, {4, 212, 65, 17}, {.MoveY = 1});
    Button2 = new QPushButton("Add Sub", this);
    layout->Add(Button2, {84, 212, 69, 17}, {.MoveX = 0.5, .MoveY = 1});
    Button3 = new QPushButton("Delete", this);
    layout->Add(Button3, {168, 212, 65, 17}, {.MoveX = 1, .MoveY = 1});
    for (QPushButton* button : {Button1, Button2, Button3})
        button->setCursor(Qt::PointingHandCursor);
    connect(Button1, &QPushButton::clicked, this, [this] { Guard([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { Guard([this] { Button2Click(); }); });
    connect(Button3, &QPushButton::clicked, this, [this] { Guard([this] { Button3Click(); }); });

    Edit1 = new QLineEdit(this);
    layout->Add(Edit1, {4, 232, 229, 21}, {.SizeX = 1, .MoveY = 1});
    Edit1->setToolTip("Paste/type address here");
    UseToolTipColours(Edit1);
    SetTypingLimit(Edit1, 80);
    layout->Finish();
    setTabOrder(TreeView1, Edit1);
    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Button3);

    ImageList1 = NodeImage();

    CreateSampleTree();
    ShowTree({});
}

void TForm2::CreateSampleTree()
{
    TAddressNode* first = FTree.AddRoot("Add/delete nodes!");
    FTree.AddChild(first, "Dbl click an address");
    FTree.AddChild(first, "Have fun");
    TAddressNode* second = FTree.AddRoot("Node");
    FTree.AddChild(second, "someone@example.com");
    FTree.AddChild(second, "Rename these!");
    FTree.AddChild(second, "This is a Sub");
}

// --- activation, closing ---

bool TForm2::event(QEvent* Event)
{
    if (FActiveForm.Activates(Event))
        Guard([this] { FormActivate(); });
    return QWidget::event(Event);
}

void TForm2::hideEvent(QHideEvent* Event)
{
    if (!Event->spontaneous())
        RememberGeometry(this, "addressbook");
    QWidget::hideEvent(Event);
}

void TForm2::showEvent(QShowEvent* Event)
{
    if (!FShown) {
        FShown = true;
        if (!RestoreGeometry(this, "addressbook"))
            PlaceBesideCompose();
    }
    QWidget::showEvent(Event);
}

// Beside the compose window, so that it covers none of its controls: on its right, else on
// its left, else (no room on either side) at the centre of the screen.
void TForm2::PlaceBesideCompose()
{
    QScreen* screen = Form1 ? Form1->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize frame = frameGeometry().size();
    if (Form1) {
        constexpr int gap = 8;
        const QRect main = Form1->frameGeometry();
        const int top = std::clamp(main.top(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
        for (const int left : {main.right() + 1 + gap, main.left() - gap - frame.width()}) {
            if (area.contains(QRect(QPoint(left, top), frame))) {
                move(left, top);
                return;
            }
        }
    }
    move(area.center() - rect().center());
}

void TForm2::closeEvent(QCloseEvent* Event)
{
    // A save that fails keeps the window open, so the tree is not lost from view.
    try {
        FormClose();
        Event->accept();
    } catch (const std::exception& failure) {
        ShowException(failure);
        Event->ignore();
    }
}

void TForm2::FormActivate()
{
    // No file yet (the first start): the tree shown stays, without a word.
    std::error_code error;
    if (std::filesystem::symlink_status(FFile.FileName(), error).type() == std::filesystem::file_type::not_found)
        return;
    std::string note;
    try {
        note = FFile.Load(FTree);
    } catch (const ETreeViewError&) {
        ShowLoadedTree(); // the nodes before the bad line stay, unsorted
        throw;
    }
    FTree.Sort(LocaleTextOrder());
    ShowLoadedTree();
    if (!note.empty())
        throw Exception(note);
}

void TForm2::FormClose()
{
    FFile.Save(FTree);
}

// --- buttons ---

void TForm2::Button1Click()
{
    AddFromEdit1(nullptr);
}

void TForm2::Button2Click()
{
    AddFromEdit1(SelectedNode());
}

// An empty text, or one of blanks only, adds no node.
void TForm2::AddFromEdit1(TAddressNode* Parent)
{
    std::string text = NodeText(Edit1->text());
    if (text.empty())
        return;
    TViewState state = SaveViewState();
    FTree.AddChild(Parent, std::move(text));
    ShowTree(state);
    Edit1->clear();
    FFile.Save(FTree);
}

// With no node selected nothing is deleted, and no file is written.
void TForm2::Button3Click()
{
    TAddressNode* node = SelectedNode();
    if (!node || !ConfirmDelete(node))
        return;
    FTree.SaveToFile("bkup.qpf");
    TViewState state = SaveViewState();
    state.Selected = nullptr;
    if (node->IsSelfOrAncestorOf(DragNode))
        DragNode = nullptr;
    FTree.Delete(node);
    ShowTree(state);
    FFile.Save(FTree);
}

// A group goes with everything under it: the user says so first.
bool TForm2::ConfirmDelete(const TAddressNode* Node)
{
    if (!Node->HasChildren())
        return true;
    int entries = 0;
    std::vector<const TAddressNode*> pending{Node};
    while (!pending.empty()) {
        const TAddressNode* next = pending.back();
        pending.pop_back();
        for (const auto& child : next->Children()) {
            ++entries;
            pending.push_back(child.get());
        }
    }
    const QString question = QString("Delete \"%1\" and the %2 under it?")
                                 .arg(ShownText(Node), entries == 1 ? QString("entry") : QString("%1 entries").arg(entries));
    return QMessageBox::question(this, AppTitle, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

// --- tree view ---

void TForm2::TreeView1DblClick()
{
    TAddressNode* node = SelectedNode();
    if (!node || node->HasChildren())
        return;
    AppendLine(Form1->memo2, ShownText(node));
    hide();
    Form1->activateWindow();
    Form1->Edit2->setFocus();
}

void TForm2::TreeView1MouseDown(const QPoint& Pos)
{
    DragNode = NodeAt(Pos);
}

bool TForm2::TreeView1DragOver(const QObject* Source) const
{
    return qobject_cast<const QTreeView*>(Source) != nullptr;
}

void TForm2::TreeView1DragDrop(const QObject* Source, const QPoint& Pos)
{
    TAddressNode* target = NodeAt(Pos);
    if (!TreeView1DragOver(Source) || !target)
        return;
    if (DragNode) {
        TViewState state = SaveViewState();
        if (FTree.MoveTo(DragNode, target))
            state.Expanded.insert(target);
        ShowTree(state);
    }
    FFile.Save(FTree);
}

void TForm2::LabelEdited(QTreeWidgetItem* Item)
{
    if (FShowingTree)
        return;
    TAddressNode* node = NodeOfItem(Item);
    node->Text = NodeText(Item->text(0));
    FTree.SortSiblings(node, LocaleTextOrder());
    // Re-shown once the editor has let go of the item.
    QTimer::singleShot(0, this, [this] { ShowTree(SaveViewState()); });
    // Saved at once like every other change, so the next activation does not lose it.
    FFile.Save(FTree);
}

// --- tree and view ---

TAddressNode* TForm2::NodeAt(const QPoint& Pos) const
{
    return NodeOfItem(TreeView1->itemAt(Pos));
}

TAddressNode* TForm2::SelectedNode() const
{
    const QList<QTreeWidgetItem*> selected = TreeView1->selectedItems();
    return selected.isEmpty() ? nullptr : NodeOfItem(selected.first());
}

QTreeWidgetItem* TForm2::ItemOf(const TAddressNode* Node) const
{
    for (QTreeWidgetItemIterator it(TreeView1); *it; ++it)
        if (NodeOfItem(*it) == Node)
            return *it;
    return nullptr;
}

TForm2::TViewState TForm2::SaveViewState() const
{
    TViewState state;
    for (QTreeWidgetItemIterator it(TreeView1); *it; ++it)
        if ((*it)->isExpanded())
            state.Expanded.insert(NodeOfItem(*it));
    state.Selected = SelectedNode();
    state.Scroll = TreeView1->verticalScrollBar()->value();
    return state;
}

// Rebuilds the view from the tree; nodes keep their expanded and selected state.
void TForm2::ShowTree(const TViewState& State)
{
    FShowingTree = true;
    TreeView1->clear();
    QTreeWidgetItem* selected = nullptr;
    std::vector<QTreeWidgetItem*> expanded;
    auto add = [&](auto& self, const TAddressNode::TNodes& nodes, QTreeWidgetItem* parent) -> void {
        for (const auto& node : nodes) {
            auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(TreeView1);
            item->setText(0, ShownText(node.get()));
            item->setIcon(0, ImageList1);
            item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(node.get())));
            item->setFlags(item->flags() | Qt::ItemIsEditable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
            if (node.get() == State.Selected)
                selected = item;
            if (State.Expanded.contains(node.get()))
                expanded.push_back(item);
            self(self, node->Children(), item);
        }
    };
    add(add, FTree.Roots(), nullptr);
    for (QTreeWidgetItem* item : expanded)
        item->setExpanded(true);
    if (selected)
        TreeView1->setCurrentItem(selected);
    TreeView1->verticalScrollBar()->setValue(State.Scroll);
    FShowingTree = false;
}

// A freshly loaded tree: all collapsed, nothing selected, no drag pending.
void TForm2::ShowLoadedTree()
{
    DragNode = nullptr;
    ShowTree({});
}
