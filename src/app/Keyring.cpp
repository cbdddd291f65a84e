#include "Keyring.h"

#include "Accounts.h"
#include "rtl/Exceptions.h"

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

const QString Service = QStringLiteral("Quillpost");

// Runs the job to its end. The jobs answer through the event loop; while waiting, user input
// stays queued, so no handler of a window runs in the middle of the send that asked.
void Run(QKeychain::Job& Job)
{
    Job.setAutoDelete(false);
    QEventLoop Loop;
    bool Finished = false;
    QObject::connect(&Job, &QKeychain::Job::finished, &Loop, [&] {
        Finished = true;
        Loop.quit();
    });
    QTimer Limit;
    Limit.setSingleShot(true);
    QObject::connect(&Limit, &QTimer::timeout, &Loop, &QEventLoop::quit);
    Limit.start(KeyringTimeLimit);
    Job.start();
    if (!Finished)
        Loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!Finished)
        throw Exception("The keyring did not answer within " + std::to_string(KeyringTimeLimit / 1000) + " seconds");
}

[[noreturn]] void Fail(const QKeychain::Job& Job, const char* What)
{
    throw Exception(std::string("The keyring could not ") + What + " the password: " + Job.errorString().toStdString());
}

} // namespace

std::string KeyringKey(const TAccount& Account)
{
    return Account.Login + "@" + Account.MailServer;
}

std::optional<std::string> ReadKeyringPassword(const std::string& Key)
{
    QKeychain::ReadPasswordJob Job(Service);
    Job.setKey(QString::fromStdString(Key));
    Run(Job);
    if (Job.error() == QKeychain::EntryNotFound)
        return std::nullopt;
    if (Job.error() != QKeychain::NoError)
        Fail(Job, "read");
    return Job.textData().toStdString();
}

void WriteKeyringPassword(const std::string& Key, const std::string& Password)
{
    QKeychain::WritePasswordJob Job(Service);
    Job.setKey(QString::fromStdString(Key));
    Job.setTextData(QString::fromStdString(Password));
    Run(Job);
    if (Job.error() != QKeychain::NoError)
        Fail(Job, "store");
}

void DeleteKeyringPassword(const std::string& Key)
{
    QKeychain::DeletePasswordJob Job(Service);
    Job.setKey(QString::fromStdString(Key));
    Run(Job);
    if (Job.error() != QKeychain::NoError && Job.error() != QKeychain::EntryNotFound)
        Fail(Job, "delete");
}
