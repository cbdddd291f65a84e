#include "app/Settings.h"

#include "app/Application.h"
#include "app/Quillpost.h"
#include "rtl/IniFile.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

std::string SettingsDir;

namespace {

QLineEdit* NewEdit(QWidget* Parent, int Left, int Top, int Width, int Limit)
{
    auto* E = new QLineEdit(Parent);
    E->setGeometry(Left, Top, Width, 21);
    if (Limit > 0)
        SetTypingLimit(E, Limit);
    return E;
}

// A value of "none" (what a key missing from the profile reads as) is shown as an empty field
// with a grey hint; left so, it is saved as "none" again. Any change of the text ends this.
void ShowValue(QLineEdit* Edit, const std::string& Value)
{
    const bool None = Value == "none";
    Edit->setText(None ? QString() : QStr(Value));
    Edit->setPlaceholderText(None ? "none" : QString());
}

std::string FieldValue(const QLineEdit* Edit)
{
    return Edit->text().isEmpty() && !Edit->placeholderText().isEmpty() ? "none" : Str(Edit->text());
}

} // namespace

TForm3::TForm3() : QWidget(nullptr, Qt::Tool)
{
    setWindowTitle("Quill Post Settings");
    setWindowIcon(AppIcon());
    setFont(FormFont());
    setFixedSize(265, 149);

    Label2 = NewLabel(this, "Acct Name:", 0, 8);
    Label3 = NewLabel(this, "User Name", 0, 32);
    Label4 = NewLabel(this, "User ID", 16, 56);
    Label5 = NewLabel(this, "SMTP Host", 0, 80);
    Label6 = NewLabel(this, "User Email", 0, 104);
    Edit5 = NewEdit(this, 56, 4, 97, 0);
    edit1 = NewEdit(this, 56, 28, 205, 60);
    edit2 = NewEdit(this, 56, 52, 205, 40);
    edit3 = NewEdit(this, 56, 76, 205, 60);
    edit4 = NewEdit(this, 56, 100, 205, 80);
    for (QLineEdit* Edit : {edit1, edit2, edit3, edit4})
        connect(Edit, &QLineEdit::textChanged, Edit, [Edit] { Edit->setPlaceholderText(QString()); });
    const char* HostHint = "Host name or address; name:port for another port than 25";
    edit3->setToolTip(HostHint);
    Label5->setToolTip(HostHint);

    Update = new QPushButton("Update", this);
    Update->setGeometry(92, 128, 81, 17);
    Update->setCursor(Qt::PointingHandCursor);
    connect(Update, &QPushButton::clicked, this, [this] { Guard([this] { UpdateClick(); }); });

    setTabOrder(edit1, edit2);
    setTabOrder(edit2, edit3);
    setTabOrder(edit3, edit4);
    setTabOrder(edit4, Update);
    setTabOrder(Update, Edit5);
    edit1->setFocus();
}

void TForm3::showEvent(QShowEvent* E)
{
    if (!FShown) {
        FShown = true;
        const QRect Main = Form1->frameGeometry();
        move(Main.center() - QPoint(width() / 2, height() / 2));
    }
    QWidget::showEvent(E);
}

bool TForm3::event(QEvent* E)
{
    if (FActiveForm.Activates(E))
        Guard([this] { FormActivate(); });
    return QWidget::event(E);
}

// Hidden by the program (saved or closed): the next showing fills the fields afresh.
void TForm3::hideEvent(QHideEvent* E)
{
    if (!E->spontaneous())
        FFilled = false;
    QWidget::hideEvent(E);
}

void TForm3::closeEvent(QCloseEvent* E)
{
    Guard([this] { FormClose(); });
    QWidget::closeEvent(E);
}

void TForm3::FormActivate()
{
    Form1->combox->setEnabled(false);
    SettingsDir = ProfileDir(ExeName);
    // Coming back from another window keeps what the user typed and has not saved.
    if (FFilled)
        return;
    FFilled = true;
    ShowValue(edit1, Form1->smtp.PostMessage.FromName);
    ShowValue(edit2, Form1->smtp.UserID);
    ShowValue(edit3, Form1->smtp.Host);
    ShowValue(edit4, Form1->smtp.PostMessage.FromAddress);
    Edit5->setText(Form1->combox->itemText(Form1->combox->currentIndex()));
}

void TForm3::UpdateClick()
{
    SaveAccount();
}

void TForm3::SaveAccount()
{
    const int Index = Form1->combox->currentIndex() == 0 ? 0 : 1;
    TAccount Account;
    {
        TIniFile Ini(SettingsDir + "/quillpost.ini");
        Account = ReadAccount(Ini, Index);
        Account.MailServer = FieldValue(edit3);
        Account.UserID = FieldValue(edit2);
        Account.Name = FieldValue(edit1);
        Account.ReplyTo = FieldValue(edit4);
        Account.AccountName = Str(Edit5->text());
        WriteAccount(Ini, Index, Account);
    }
    Form1->combox->setEnabled(true);
    Form1->LoadAccounts();
    hide();
    // The fields as typed, not as read back (the file drops enclosing quotes and blanks).
    Form1->Account = Account;
    ApplyAccount(Form1->smtp, Account);
}

void TForm3::FormClose()
{
    Form1->combox->setEnabled(true);
}
