/*
 * Stores each window's geometry and the last chosen account in an INI file in the user's
 * configuration folder. Every call opens that file anew through StateFile, so the file is the only
 * state the calls share.
 */
#include "app/WindowState.h"

#include <QSettings>
#include <QStandardPaths>
#include <QWidget>

namespace {

QSettings StateFile()
{
    return QSettings(WindowStatePath(), QSettings::IniFormat);
}

} // namespace

QString WindowStatePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/quillpost/windows.ini";
}

bool RestoreGeometry(QWidget* Form, const QString& Name)
{
    const QByteArray saved = StateFile().value(Name + "/geometry").toByteArray();
    return !saved.isEmpty() && Form->restoreGeometry(saved);
}

void RememberGeometry(const QWidget* Form, const QString& Name)
{
    StateFile().setValue(Name + "/geometry", Form->saveGeometry());
}

int LastAccount()
{
    // Any stored value but 1, including none at all, reads as account 0.
    return StateFile().value("compose/account", 0).toInt() == 1 ? 1 : 0;
}

void RememberAccount(int Index)
{
    StateFile().setValue("compose/account", Index);
}
