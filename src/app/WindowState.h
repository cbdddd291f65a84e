// What the windows remember for the user between runs: the last size and place of each
// window and the last account chosen. It lives in a file of its own in the user's
// configuration folder ($XDG_CONFIG_HOME/quillpost/windows.ini), so the profile file and
// the address book keep their bytes.
#pragma once

#include <QString>

class QWidget;

QString WindowStatePath();

// Puts Form where it was last left; false when nothing is remembered for it.
bool RestoreGeometry(QWidget* Form, const QString& Name);
void RememberGeometry(const QWidget* Form, const QString& Name);

// The index of the account last chosen, 0 when none was.
int LastAccount();
void RememberAccount(int Index);
