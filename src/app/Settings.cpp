/*
 * Edits the account selected in the main window (Form1) and saves it to quillpost.ini. At each
 * activation, Form1's account combo is disabled. Unless the fields already hold the account, they
 * are filled from Form1's component and account. FFilled keeps unsaved typing across activations
 * until the program hides the window. Update writes the fields into a copy of Form1->Account and
 * stores it in the profile file. It then drops a keyring password the account no longer keeps
 * under the same key, reloads the accounts, hides the window and applies the typed account to
 * Form1's component.
 */
#include "app/Settings.h"

#include "app/Application.h"
#include "app/Keyring.h"
#include "app/Quillpost.h"
#include "app/WindowState.h"
#include "rtl/IniFile.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// Recomputed from ProfileDir(ExeName) at every activation, even when the fields are kept;
// SaveAccount writes quillpost.ini under it.
std::string SettingsDir;

namespace {

// Every field is 21 pixels high; a Limit of 0 or less sets no typing limit.
QLineEdit* NewEdit(QWidget* Parent, int Left, int Top, int Width, int Limit)
{
    auto* e = new QLineEdit(Parent);
    e->setGeometry(Left, Top, Width, 21);
    if (Limit > 0)
        SetTypingLimit(e, Limit);
    return e;
}

// A value of "none" (what a key missing from the profile reads as) is shown as an empty field
// with a grey hint; left so, it is saved as "none" again. Any change of the text ends this.
void ShowValue(QLineEdit* Edit, const std::string& Value)
{
    const bool none = Value == "none";
    Edit->setText(none ? QString() : QStr(Value));
    Edit->setPlaceholderText(none ? "none" : QString());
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
    setFixedSize(265, 245);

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
    for (QLineEdit* edit : {edit1, edit2, edit3, edit4})
        connect(edit, &QLineEdit::textChanged, edit, [edit] { edit->setPlaceholderText(QString()); });
    const char* hostHint = "Host name or address; name:port for another port than 25";
    edit3->setToolTip(hostHint);
    Label5->setToolTip(hostHint);

    Update = new QPushButton("Update", this);
    Update->setGeometry(92, 128, 81, 17);
    Update->setCursor(Qt::PointingHandCursor);
    connect(Update, &QPushButton::clicked, this, [this] { Guard([this] { UpdateClick(); }); });

    CreateSecurityFields();

    setTabOrder(edit1, edit2);
    setTabOrder(edit2, edit3);
    setTabOrder(edit3, edit4);
    setTabOrder(edit4, Update);
    setTabOrder(Update, Edit5);
    // The secure-submission fields come last, as they sit lowest.
    setTabOrder(Edit5, SecurityCombo);
    setTabOrder(SecurityCombo, LoginEdit);
    setTabOrder(LoginEdit, KeyringCheck);
    setTabOrder(KeyringCheck, FingerprintEdit);
    edit1->setFocus();
}

void TForm3::CreateSecurityFields()
{
    Label7 = NewLabel(this, "Security", 0, 156);
    SecurityCombo = new QComboBox(this);
    SecurityCombo->setGeometry(56, 152, 205, 21);
    // In TSecurity's order.
    SecurityCombo->addItems({"Plain SMTP (HELO)", "ESMTP without TLS", "STARTTLS (port 587)", "TLS (port 465)"});
    const char* securityHint = "STARTTLS and TLS use ports 587 and 465 unless the host names a port";
    SecurityCombo->setToolTip(securityHint);
    Label7->setToolTip(securityHint);

    Label8 = NewLabel(this, "Login", 0, 180);
    LoginEdit = NewEdit(this, 56, 176, 205, 0);
    LoginEdit->setPlaceholderText("no login");
    KeyringCheck = new QCheckBox("Keep the password in the keyring", this);
    KeyringCheck->setGeometry(56, 200, 205, 21);
    KeyringCheck->setToolTip("Else the password is asked for at the first send of each session");

    Label9 = NewLabel(this, "Cert pin", 0, 228);
    FingerprintEdit = NewEdit(this, 56, 224, 205, 0);
    const char* pinHint = "SHA-256 fingerprint of the server certificate, as openssl x509 -fingerprint "
                          "-sha256 prints it; empty: the system's trusted authorities";
    FingerprintEdit->setToolTip(pinHint);
    Label9->setToolTip(pinHint);
}

void TForm3::showEvent(QShowEvent* E)
{
    if (!FShown) {
        FShown = true;
        // Only the first showing places the window: a remembered geometry if there is one, else
        // centred over the main window; later showings keep where it was.
        if (!RestoreGeometry(this, "settings")) {
            const QRect main = Form1->frameGeometry();
            move(main.center() - QPoint(width() / 2, height() / 2));
        }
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
    // A hide the window system causes keeps FFilled, so the fields survive; only the program's own
    // hiding refills them and stores the geometry.
    if (!E->spontaneous()) {
        FFilled = false;
        RememberGeometry(this, "settings");
    }
    QWidget::hideEvent(E);
}

void TForm3::closeEvent(QCloseEvent* E)
{
    Guard([this] { FormClose(); });
    QWidget::closeEvent(E);
}

void TForm3::FormActivate()
{
    // No other account can be chosen in the main window while this one is edited; saving and
    // closing enable the combo again.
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
    SecurityCombo->setCurrentIndex(Form1->smtp.Security);
    LoginEdit->setText(QStr(Form1->smtp.LoginName));
    KeyringCheck->setChecked(Form1->Account.KeepPassword);
    FingerprintEdit->setText(QStr(Form1->smtp.TLSFingerprint));
}

void TForm3::UpdateClick()
{
    SaveAccount();
}

void TForm3::SaveAccount()
{
    // Only two profile slots are written: a combo index of 0 goes to account 0, and any other
    // index, such as 3, goes to account 1.
    const int index = Form1->combox->currentIndex() == 0 ? 0 : 1;
    // What the window does not show (the mechanism) stays as loaded.
    TAccount account = Form1->Account;
    {
        // The ini object's scope ends before the keyring and LoadAccounts steps below.
        TIniFile ini(SettingsDir + "/quillpost.ini");
        account.MailServer = FieldValue(edit3);
        account.UserID = FieldValue(edit2);
        account.Name = FieldValue(edit1);
        account.ReplyTo = FieldValue(edit4);
        account.AccountName = Str(Edit5->text());
        account.Security = static_cast<TSecurity>(SecurityCombo->currentIndex());
        account.Login = Str(LoginEdit->text());
        account.KeepPassword = KeyringCheck->isChecked();
        account.Fingerprint = Str(FingerprintEdit->text());
        WriteAccount(ini, index, account);
    }
    // A password the account no longer keeps, or keeps under another login or server, leaves
    // the keyring.
    if (Form1->Account.KeepPassword && (!account.KeepPassword || KeyringKey(account) != KeyringKey(Form1->Account)))
        DeleteKeyringPassword(KeyringKey(Form1->Account));
    Form1->combox->setEnabled(true);
    // LoadAccounts rereads the file before the typed account is assigned, so the assignment below
    // is what stays. hide() runs first and clears FFilled, so the next showing fills afresh.
    Form1->LoadAccounts();
    hide();
    // The fields as typed, not as read back (the file drops enclosing quotes and blanks).
    Form1->Account = account;
    // The component takes the saved settings, so the next send uses them without a reload.
    ApplyAccount(Form1->smtp, account);
}

void TForm3::FormClose()
{
    Form1->combox->setEnabled(true);
}
