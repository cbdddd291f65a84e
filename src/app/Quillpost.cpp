#include "app/Quillpost.h"

#include "app/Application.h"
#include "app/FormLayout.h"
#include "app/Keyring.h"
#include "app/Mailto.h"
#include "app/PasswordPrompt.h"
#include "app/SendSequence.h"
#include "app/Settings.h"
#include "app/StatusTexts.h"
#include "app/Unit2.h"
#include "app/WindowState.h"
#include "rtl/IniFile.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QTextCursor>
#include <QToolButton>
#include <QUrl>

TForm1* Form1 = nullptr;
TForm2* Form2 = nullptr;
TForm3* Form3 = nullptr;
std::string ExeName;
std::string AppDir;

namespace {

int AccountIndex = 0;
std::string SavedDir;

// The subject taken from the command line is at most this long.
constexpr std::string::size_type SubjectLength = 100;

std::string LowerCase(std::string S)
{
    for (char& c : S)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return S;
}

// The share of the extra height each band of the window takes, top to bottom: the
// recipients, the body, the attachment list. The tool bar and the status line keep theirs.
constexpr double RecipientsGrow = 0.15, BodyGrow = 0.65, AttachGrow = 0.2;
constexpr double BelowRecipients = RecipientsGrow, BelowBody = RecipientsGrow + BodyGrow;

} // namespace

TForm1::TForm1(const std::string& ExePath, const std::string& Param1)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(AppTitle);
    setWindowIcon(AppIcon());
    setFont(FormFont());
    FLayout = new TFormLayout(this, {266, 316});
    CreateControls();
    FLayout->Finish();
    if (!RestoreGeometry(this, "compose"))
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        QGuiApplication::primaryScreen()->availableGeometry()));
    CreateShortcuts();
    SetupComponent();
    FormCreate(ExePath, Param1);
}

TForm1::~TForm1() = default;

void TForm1::Place(QWidget* W, int Left, int Top, int Width, int Height, TGrowth Growth)
{
    FLayout->Add(W, QRect(Left, Top, Width, Height), Growth);
}

QLabel* TForm1::NewCaption(const char* Caption, int Left, int Top, TGrowth Growth)
{
    QLabel* label = NewLabel(this, Caption, Left, Top);
    FLayout->Add(label, QRect(Left, Top, 0, 0), Growth);
    return label;
}

void TForm1::CreateControls()
{
    Label1 = NewCaption("To:", 28, 12);

    Button3 = new QPushButton("?", this);
    Place(Button3, 4, 8, 21, 21);
    Button3->setToolTip("Address book");
    Button3->setCursor(Qt::PointingHandCursor);
    connect(Button3, &QPushButton::clicked, this, [this] { Guard([this] { Button3Click(); }); });

    memo2 = new QPlainTextEdit(this);
    Place(memo2, 52, 4, 209, 33, {.SizeX = 1, .SizeY = RecipientsGrow});
    memo2->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo2->setTabChangesFocus(true);

    Label2 = NewCaption("Subject:", 8, 44, {.MoveY = BelowRecipients});

    Edit2 = new QLineEdit(this);
    Place(Edit2, 52, 40, 209, 21, {.SizeX = 1, .MoveY = BelowRecipients});
    SetTypingLimit(Edit2, 60);

    Label4 = NewCaption("Current Account:", 32, 68, {.MoveY = BelowRecipients});

    combox = new QComboBox(this);
    Place(combox, 112, 64, 149, 21, {.SizeX = 1, .MoveY = BelowRecipients});
    // Only the two accounts can be chosen; typed text would name none.
    combox->setEditable(false);
    connect(combox, &QComboBox::activated, this, [this] { Guard([this] { comboxChange(); }); });

    Memo1 = new QPlainTextEdit(this);
    Place(Memo1, 4, 88, 257, 153, {.SizeX = 1, .MoveY = BelowRecipients, .SizeY = BodyGrow});
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(false);
    Memo1->installEventFilter(this);

    CreateToolBar();

    Label3 = NewCaption("Attach:", 0, 272, {.MoveY = BelowBody});

    ListBox1 = new QListWidget(this);
    Place(ListBox1, 36, 268, 229, 25, {.SizeX = 1, .MoveY = BelowBody, .SizeY = AttachGrow});
    ListBox1->setToolTip("Drag&Drop, insert & delete key");
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    UseToolTipColours(ListBox1);
    ListBox1->installEventFilter(this);

    StatusBar1 = new QStatusBar(this);
    Place(StatusBar1, 0, 295, 266, 21, {.SizeX = 1, .MoveY = 1});
    StatusBar1->setSizeGripEnabled(false);
    SetStatus(TSendStatus::Idle);

    OpenDialog1 = new QFileDialog(this, "Select Attachment");
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setFileMode(QFileDialog::AnyFile);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);

    // The recipients, the subject and the body first, as always; then the controls once
    // reached by the mouse only: the tool bar, the attachment list, the account, the book.
    QWidget* const order[] = {memo2,       Edit2,       Memo1,    ToolButton1, ToolButton3,
                              ToolButton5, ToolButton7, ListBox1, combox,      Button3};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
    memo2->setFocus();
}

void TForm1::CreateToolBar()
{
    ToolBar1 = new QWidget(this);
    Place(ToolBar1, 0, 244, 266, 22, {.SizeX = 1, .MoveY = BelowBody});
    ToolBar1->setCursor(Qt::PointingHandCursor);
    // The captions carry access keys (Alt and the underlined letter).
    const auto newButton = [this](const char* Caption, int Index, void (TForm1::*Click)()) {
        constexpr int width = 59, separator = 8;
        auto* b = new QToolButton(ToolBar1);
        b->setText(Caption);
        b->setAutoRaise(true);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        // Reached by Tab, but a click leaves the focus in the field the user was typing in.
        b->setFocusPolicy(Qt::TabFocus);
        Place(b, Index * (width + separator), 0, width, 21);
        connect(b, &QToolButton::clicked, this, [this, Click] { Guard([this, Click] { (this->*Click)(); }); });
        return b;
    };
    ToolButton1 = newButton("&Send Mail", 0, &TForm1::ToolButton1Click);
    ToolButton3 = newButton("&Clear all", 1, &TForm1::ToolButton3Click);
    ToolButton5 = newButton("S&ettings", 2, &TForm1::ToolButton5Click);
    ToolButton7 = newButton("&Homepage", 3, &TForm1::ToolButton7Click);
}

// Ctrl+Return sends, Escape stops a running send, Ctrl+Q quits from any of the program's windows.
void TForm1::CreateShortcuts()
{
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &TForm1::CancelSend);
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)})
        connect(new QShortcut(keys, this), &QShortcut::activated, ToolButton1, &QToolButton::click);
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quit->setContext(Qt::ApplicationShortcut);
    connect(quit, &QShortcut::activated, this, &QWidget::close);
}

void TForm1::SetupComponent()
{
    SetComponentDefaults(smtp);

    smtp.OnConnect = [this](auto*) { smtpConnect(); };
    smtp.OnPacketSent = [this](auto*) { smtpPacketSent(); };
    smtp.OnRecipientNotFound = [this](const std::string& Recipient) { smtpRecipientNotFound(Recipient); };
    smtp.OnHeaderIncomplete = [this](bool& handled, int hiType) { smtpHeaderIncomplete(handled, hiType); };
    smtp.OnSendStart = [this](auto*) { smtpSendStart(); };
    smtp.OnSuccess = [this](auto*) { smtpSuccess(); };
    smtp.OnFailure = [this](auto*) { smtpFailure(); };
    smtp.OnEncodeStart = [this](const std::string& Filename) { smtpEncodeStart(Filename); };
    smtp.OnEncodeEnd = [this](const std::string& Filename) { smtpEncodeEnd(Filename); };
    smtp.OnAttachmentNotFound = [this](const std::string& Filename) { smtpAttachmentNotFound(Filename); };
    smtp.OnAuthenticationFailed = [this](bool& Handled) { smtpAuthenticationFailed(Handled); };
}

void TForm1::FormCreate(const std::string& ExePath, const std::string& Param1)
{
    // Files dropped anywhere on the window, also on the text fields, become attachments.
    setAcceptDrops(true);
    installEventFilter(this);
    for (QWidget* child : findChildren<QWidget*>())
        if (child->acceptDrops())
            child->installEventFilter(this);

    ExeName = ExePath;
    AppDir = ProfileDir(ExeName);

    if (IsMailto(Param1))
        FillFromMailto(ParseMailto(Param1));
    else
        FillFromArgument(Param1);

    // A directory that cannot be entered leaves the current one; the book is looked up there.
    QDir::setCurrent(QStr(AppDir));

    LoadAccounts();
    // The account the user chose last time, when it was the second.
    if (LastAccount() != combox->currentIndex()) {
        combox->setCurrentIndex(LastAccount());
        LoadAccounts();
    }
}

// A desktop hands over e-mail links; copies go to "Cc:" and "Bcc:" lines of the recipient
// field, which the send sorts out again.
void TForm1::FillFromMailto(const TMailto& Mail)
{
    memo2->setPlainText(QStr(RecipientFieldText(Mail)));
    Edit2->setText(QStr(Mail.Subject));
    Memo1->setPlainText(QStr(Mail.Body));
}

void TForm1::FillFromArgument(const std::string& Param1)
{
    std::string target;
    smtp.ExtractAddress(LowerCase(Param1), target);
    const auto p = target.find('?');
    if (p != std::string::npos) {
        const std::string subject = target.substr(p, SubjectLength);
        target.erase(p, SubjectLength);
        Edit2->setText(QStr(subject));
    }
    memo2->setPlainText(QStr(target));
}

void TForm1::LoadAccounts()
{
    TIniFile ini(AppDir + "quillpost.ini");
    const auto fillCombo = [this, &ini] {
        combox->clear();
        combox->clearEditText();
        combox->addItem(QStr(AccountDisplayName(ini, 0)));
        combox->addItem(QStr(AccountDisplayName(ini, 1)));
    };
    if (combox->currentIndex() == -1) {
        fillCombo();
        combox->setCurrentIndex(0);
    }
    AccountIndex = combox->currentIndex();
    fillCombo();
    combox->setCurrentIndex(AccountIndex);
    Account = ReadAccount(ini, AccountIndex);
    ApplyAccount(smtp, Account);
}

bool TForm1::event(QEvent* E)
{
    if (FActiveForm.Activates(E))
        Guard([this] { FormActivate(); });
    return QWidget::event(E);
}

// The compose window is the main window: closing it ends the program, whatever else is shown.
void TForm1::closeEvent(QCloseEvent* E)
{
    // A running send is stopped at once, so the program does not linger hidden until it ends.
    CancelSend();
    for (const auto& [Form, Name] : {std::pair<QWidget*, const char*>{Form2, "addressbook"}, {Form3, "settings"}})
        if (Form && Form->isVisible())
            RememberGeometry(Form, Name);
    RememberGeometry(this, "compose");
    QWidget::closeEvent(E);
    QCoreApplication::quit();
}

void TForm1::FormActivate()
{
    QTextCursor cursor = memo2->textCursor();
    cursor.setPosition(0);
    cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    memo2->setTextCursor(cursor);
}

bool TForm1::eventFilter(QObject* Watched, QEvent* E)
{
    if (Watched == Memo1 && E->type() == QEvent::KeyPress) {
        // Tab types a tab in the body; Ctrl+Tab (with Shift: backwards) moves on.
        const auto* key = static_cast<QKeyEvent*>(E);
        if (key->modifiers() & Qt::ControlModifier && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab))
            return focusNextPrevChild(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
    }
    if (Watched == ListBox1 && E->type() == QEvent::KeyPress) {
        // The key goes on to the list box as well.
        Guard([this, E] { ListBox1KeyDown(static_cast<QKeyEvent*>(E)->key()); });
        return false;
    }
    if (E->type() == QEvent::DragEnter || E->type() == QEvent::DragMove) {
        auto* drag = static_cast<QDropEvent*>(E);
        if (!drag->mimeData()->hasUrls())
            return false;
        drag->acceptProposedAction();
        return true;
    }
    if (E->type() == QEvent::Drop) {
        auto* drop = static_cast<QDropEvent*>(E);
        if (!drop->mimeData()->hasUrls())
            return false;
        drop->acceptProposedAction();
        Guard([this, drop] { WMDropFiles(drop->mimeData()->urls()); });
        return true;
    }
    return QWidget::eventFilter(Watched, E);
}

void TForm1::ToolButton1Click()
{
    ToolBar1->setEnabled(false);
    const auto enableToolBar = qScopeGuard([this] { ToolBar1->setEnabled(true); });
    FEndStatus.reset();
    // From the first moment the line shows this send, not what the last one left there.
    SetStatus(TSendStatus::Connecting);
    TSendSequence sequence;
    sequence.Fields = [this] { return MessageFields(); };
    sequence.AskPassword = [this](const ELoginError* Refused) { return SendPassword(Refused); };
    try {
        sequence.Run(smtp);
    } catch (const ESendCanceled&) {
        // The user gave no password when asked: nothing to report.
        SetStatus(TSendStatus::Idle);
    } catch (...) {
        // A failure says so, unless the line already names it ("File not found!").
        if (FEndStatus)
            SetStatus(*FEndStatus);
        else if (StatusBar1->currentMessage() != StatusText(TSendStatus::FileNotFound))
            SetStatus(TSendStatus::Failure);
        // Stopped by the user, who needs no box to say so.
        if (FEndStatus == TSendStatus::Canceled)
            return;
        throw;
    }
}

// The password of a send that logs in: the keyring's when the account keeps it there, else
// the prompt's. A refused password leaves the keyring before the prompt asks again.
std::optional<std::string> TForm1::SendPassword(const ELoginError* Refused)
{
    const std::string key = KeyringKey(Account);
    if (Account.KeepPassword && !Refused) {
        if (std::optional<std::string> kept = ReadKeyringPassword(key))
            return kept;
    } else if (Account.KeepPassword) {
        DeleteKeyringPassword(key);
    }
    std::string refusal = Refused ? Refused->Message : std::string();
    while (!refusal.empty() && (refusal.back() == '\n' || refusal.back() == '\r'))
        refusal.pop_back();
    const std::optional<TPasswordAnswer> answer =
        AskForPassword(this, Account.Login, Account.MailServer, refusal, Account.KeepPassword);
    if (!answer)
        return std::nullopt;
    if (answer->Remember != Account.KeepPassword)
        KeepPassword(answer->Remember);
    if (answer->Remember)
        WriteKeyringPassword(key, answer->Password);
    return answer->Password;
}

// "Remember" in the prompt is the account's keyring choice, as the settings window shows it.
void TForm1::KeepPassword(bool Keep)
{
    Account.KeepPassword = Keep;
    TIniFile ini(AppDir + "quillpost.ini");
    WriteAccount(ini, AccountIndex, Account);
    if (!Keep)
        DeleteKeyringPassword(KeyringKey(Account));
}

// The recipient field's "Cc:" and "Bcc:" lines go to the copies.
TMessageFields TForm1::MessageFields() const
{
    TStringList recipients;
    recipients.SetText(Str(memo2->toPlainText()));
    TRecipientLines sorted = SortRecipientLines(recipients.Lines());
    TMessageFields fields;
    fields.To = std::move(sorted.To);
    fields.Cc = std::move(sorted.Cc);
    fields.Bcc = std::move(sorted.Bcc);
    fields.Subject = Str(Edit2->text());
    fields.Body = Str(Memo1->toPlainText());
    for (int i = 0; i < ListBox1->count(); ++i)
        fields.Attachments.push_back(Str(ListBox1->item(i)->text()));
    return fields;
}

bool TForm1::Sending() const
{
    return !ToolBar1->isEnabled();
}

void TForm1::CancelSend()
{
    if (!Sending())
        return;
    FEndStatus = TSendStatus::Canceled;
    smtp.Abort();
}

void TForm1::ClearFields()
{
    Memo1->clear();
    memo2->clear();
    Edit2->clear();
    ListBox1->clear();
}

void TForm1::SetStatus(TSendStatus Status)
{
    StatusBar1->showMessage(StatusText(Status));
}

void TForm1::ToolButton3Click()
{
    ClearFields();
    SetStatus(TSendStatus::Idle);
}

void TForm1::ToolButton5Click()
{
    Form2->setVisible(false);
    Form3->setVisible(true);
}

void TForm1::ToolButton7Click()
{
    setWindowState(windowState() | Qt::WindowMinimized);
    // The shell's answer is not reported.
    QDesktopServices::openUrl(QUrl(Homepage));
}

void TForm1::Button3Click()
{
    Form2->setVisible(true);
}

void TForm1::comboxChange()
{
    LoadAccounts();
    RememberAccount(combox->currentIndex());
}

void TForm1::ListBox1KeyDown(int Key)
{
    SavedDir = Str(QDir::currentPath());
    if (Key == Qt::Key_Insert && OpenDialog1->exec() == QDialog::Accepted) {
        const QString chosen = OpenDialog1->selectedFiles().value(0);
        if (!chosen.isEmpty()) {
            ListBox1->addItem(QFileInfo(chosen).absoluteFilePath());
            OpenDialog1->selectFile(chosen);
        }
    }
    QDir::setCurrent(QStr(SavedDir));
    if (Key == Qt::Key_Delete) {
        const auto selected = ListBox1->selectedItems();
        if (!selected.isEmpty()) {
            delete selected.first();
            ListBox1->clearSelection();
        }
    }
    QDir::setCurrent(QStr(SavedDir));
}

void TForm1::WMDropFiles(const QList<QUrl>& Urls)
{
    for (const QUrl& url : Urls)
        if (url.isLocalFile())
            ListBox1->addItem(url.toLocalFile());
}

void TForm1::smtpConnect()
{
    SetStatus(TSendStatus::Connecting);
}

void TForm1::smtpPacketSent()
{
    StatusBar1->showMessage(QStr(ProgressText(smtp.BytesSent, smtp.BytesTotal)));
}

// The send ends at a refused recipient and nothing is delivered. It ends by a failure that
// names the entry and carries the server's reply: the send sequence closes the session and
// the error box says why. (Closing the socket here left the send to fail on the closed
// socket, and the box said only that.)
void TForm1::smtpRecipientNotFound(const std::string& Recipient)
{
    throw Exception("Recipient refused: " + Recipient + "\n" + smtp.LastReply);
}

void TForm1::smtpHeaderIncomplete(bool& handled, int hiType)
{
    bool ok = false;
    if (hiType == 1 || hiType == 2)
        SetStatus(hiType == 1 ? TSendStatus::AskingSender : TSendStatus::AskingRecipients);
    if (hiType == 1) {
        const QString value = QInputDialog::getText(this, "missing from Address", "Enter from Address",
                                                    QLineEdit::Normal, QString(), &ok);
        if (ok) {
            smtp.PostMessage.FromAddress = Str(value);
            handled = true;
        }
    } else if (hiType == 2) {
        const QString value =
            QInputDialog::getText(this, "Missing to Address", "Enter To:", QLineEdit::Normal, QString(), &ok);
        if (ok) {
            smtp.PostMessage.ToAddress.SetText(Str(value));
            handled = true;
        }
    }
    if ((hiType == 1 || hiType == 2) && !ok)
        EndedByUser();
}

void TForm1::smtpSendStart()
{
    SetStatus(TSendStatus::Sending);
}

void TForm1::smtpSuccess()
{
    SetStatus(TSendStatus::Sent);
    ClearFields();
}

void TForm1::smtpFailure()
{
    SetStatus(TSendStatus::Failure);
}

void TForm1::smtpEncodeStart(const std::string&)
{
    SetStatus(TSendStatus::EncodingFile);
}

void TForm1::smtpEncodeEnd(const std::string&)
{
    SetStatus(TSendStatus::FileEncoded);
}

void TForm1::smtpAttachmentNotFound(const std::string&)
{
    SetStatus(TSendStatus::FileNotFound);
}

void TForm1::smtpAuthenticationFailed(bool& Handled)
{
    SetStatus(TSendStatus::AskingUserId);
    bool ok = false;
    const QString value = QInputDialog::getText(this, "Authentication Failed", "Invalid User ID. New User ID: ",
                                                QLineEdit::Normal, QStr(smtp.UserID), &ok);
    if (ok) {
        smtp.UserID = Str(value);
        Handled = true;
        SetStatus(TSendStatus::Connecting);
    } else {
        EndedByUser();
    }
}

// The user declined a prompt: the send fails as before, and the line goes back to idle.
void TForm1::EndedByUser()
{
    FEndStatus = TSendStatus::Idle;
    SetStatus(TSendStatus::Idle);
}
