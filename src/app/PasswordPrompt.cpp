/*
 * Builds a modal password dialog and runs it. The constructor lays out a question naming the login
 * and host, the server's earlier refusal, a masked field, a remember box and OK/Cancel;
 * AskForPassword shows it with exec and, on OK, returns the typed password and the box's state.
 */
#include "app/PasswordPrompt.h"

#include "app/Application.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TPasswordPrompt::TPasswordPrompt(QWidget* Parent, const std::string& Login, const std::string& Host,
                                 const std::string& Refusal, bool Remember)
    : QDialog(Parent)
{
    setWindowTitle("Password");
    setFont(FormFont());
    Question = new QLabel(QStr("Password for " + Login + " at " + Host + ":"), this);
    // The server's own words about the password before; never the password itself.
    RefusalLabel = new QLabel(QStr(Refusal), this);
    // At the first asking the refusal is empty, so the label is hidden rather than leaving a blank
    // line.
    RefusalLabel->setVisible(!Refusal.empty());
    RefusalLabel->setWordWrap(true);
    PasswordEdit = new QLineEdit(this);
    PasswordEdit->setEchoMode(QLineEdit::Password);
    RememberCheck = new QCheckBox("Remember (keep it in the keyring)", this);
    RememberCheck->setChecked(Remember);
    OkButton = new QPushButton("OK", this);
    // As the default button, OK takes Return pressed in the password field.
    OkButton->setDefault(true);
    CancelButton = new QPushButton("Cancel", this);
    connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkButton);
    buttons->addWidget(CancelButton);
    auto* column = new QVBoxLayout(this);
    column->addWidget(Question);
    column->addWidget(RefusalLabel);
    column->addWidget(PasswordEdit);
    column->addWidget(RememberCheck);
    column->addLayout(buttons);
    PasswordEdit->setFocus();
}

std::optional<TPasswordAnswer> AskForPassword(QWidget* Parent, const std::string& Login, const std::string& Host,
                                              const std::string& Refusal, bool Remember)
{
    TPasswordPrompt prompt(Parent, Login, Host, Refusal, Remember);
    // Cancel, Escape or closing the window all give a result other than Accepted, so no answer is
    // returned.
    if (prompt.exec() != QDialog::Accepted)
        return std::nullopt;
    // The widgets are read after exec returns, while the prompt is still alive on the stack.
    return TPasswordAnswer{Str(prompt.PasswordEdit->text()), prompt.RememberCheck->isChecked()};
}
