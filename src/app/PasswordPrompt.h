// The password prompt of a send: asked when the account logs in and its password is not
// kept in the keyring, or the server refused the one given.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

struct TPasswordAnswer {
    std::string Password;
    bool Remember = false; // keep it in the keyring
};

class TPasswordPrompt : public QDialog {
    Q_OBJECT
public:
    // Refusal: the server's reply to the password given before, or empty at the first asking.
    TPasswordPrompt(QWidget* Parent, const std::string& Login, const std::string& Host,
                    const std::string& Refusal, bool Remember);

    QLabel* Question;
    QLabel* RefusalLabel;
    QLineEdit* PasswordEdit;
    QCheckBox* RememberCheck;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};

// Shows the prompt; none when the user cancels.
std::optional<TPasswordAnswer> AskForPassword(QWidget* Parent, const std::string& Login, const std::string& Host,
                                              const std::string& Refusal, bool Remember);
