/*
 * Keeps passwords under the service name Service through blocking wrappers around QtKeychain jobs:
 * each public call builds a job on the stack, Run waits for it, and the job's error decides
 * between a value, nothing and an Exception.
 */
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
    // The job lives on the caller's stack, so it must not delete itself when it finishes.
    Job.setAutoDelete(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&Job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(KeyringTimeLimit);
    Job.start();
    // A job that already finished inside start needs no loop; entering one would only wait out the
    // time limit.
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    // Still unfinished here means the timer ended the loop.
    if (!finished)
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
    QKeychain::ReadPasswordJob job(Service);
    job.setKey(QString::fromStdString(Key));
    Run(job);
    // A missing entry is returned as no value; every other error throws.
    if (job.error() == QKeychain::EntryNotFound)
        return std::nullopt;
    if (job.error() != QKeychain::NoError)
        Fail(job, "read");
    return job.textData().toStdString();
}

void WriteKeyringPassword(const std::string& Key, const std::string& Password)
{
    QKeychain::WritePasswordJob job(Service);
    job.setKey(QString::fromStdString(Key));
    job.setTextData(QString::fromStdString(Password));
    Run(job);
    if (job.error() != QKeychain::NoError)
        Fail(job, "store");
}

void DeleteKeyringPassword(const std::string& Key)
{
    QKeychain::DeletePasswordJob job(Service);
    job.setKey(QString::fromStdString(Key));
    Run(job);
    // Deleting is idempotent: EntryNotFound passes like NoError.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        Fail(job, "delete");
}
