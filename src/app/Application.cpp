#include "app/Application.h"

#include <algorithm>

#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

void ShowException(const std::exception& E)
{
    QMessageBox box(QMessageBox::Critical, AppTitle, QStr(ErrorBoxText(E.what())), QMessageBox::Ok,
                    QApplication::activeWindow());
    // A server's reply is shown as it came, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

namespace {

// Watches the user's edits (typing, pasting, dropping): one that grows the text beyond the
// limit, or beyond a longer text the program set, loses the excess of what was just inserted.
class TTypingLimit : public QObject {
public:
    TTypingLimit(QLineEdit* Edit, int Limit) : QObject(Edit), FEdit(Edit), FLimit(Limit), FPrev(Edit->text())
    {
        // textEdited comes before textChanged, so FPrev still holds the text before the edit.
        connect(Edit, &QLineEdit::textEdited, this, &TTypingLimit::Edited);
        connect(Edit, &QLineEdit::textChanged, this, [this] { FPrev = FEdit->text(); });
    }

private:
    void Edited(const QString& Text)
    {
        const qsizetype allowed = std::max<qsizetype>(FLimit, FPrev.size());
        const qsizetype excess = Text.size() - allowed;
        if (excess <= 0)
            return;
        const int pos = FEdit->cursorPosition();
        const qsizetype from = std::max<qsizetype>(0, pos - excess);
        QString cut = Text;
        cut.remove(from, excess);
        FEdit->setText(cut);
        FEdit->setCursorPosition(static_cast<int>(from));
    }

    QLineEdit* FEdit;
    int FLimit;
    QString FPrev;
};

} // namespace

void SetTypingLimit(QLineEdit* Edit, int Limit)
{
    new TTypingLimit(Edit, Limit);
}

TActiveForm::TActiveForm(QWidget* Form) : FForm(Form)
{
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* Now) { FocusChanged(Now); });
}

bool TActiveForm::Activates(const QEvent* E)
{
    // A hide the window system does (a minimised window, another desktop) is no hide of the program's.
    if (E->type() == QEvent::Hide && !E->spontaneous())
        FActive = false;
    if (E->type() != QEvent::WindowActivate || FActive)
        return false;
    FActive = true;
    return true;
}

// Leaving for another program moves the focus to no widget at all, which changes nothing here.
void TActiveForm::FocusChanged(QWidget* Now)
{
    if (!Now)
        return;
    const QWidget* window = Now->window();
    const bool transient =
        qobject_cast<const QDialog*>(window) || window->windowType() == Qt::Popup || window->windowType() == Qt::ToolTip;
    if (window != FForm && !transient)
        FActive = false;
}

void UseToolTipColours(QWidget* Control)
{
    QPalette tip = Control->palette();
    tip.setColor(QPalette::Base, tip.color(QPalette::ToolTipBase));
    tip.setColor(QPalette::Text, tip.color(QPalette::ToolTipText));
    Control->setPalette(tip);
}

QLabel* NewLabel(QWidget* Parent, const char* Caption, int Left, int Top)
{
    auto* label = new QLabel(Caption, Parent);
    label->move(Left, Top);
    label->adjustSize();
    return label;
}

QIcon AppIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QString(":/icons/hicolor/%1x%1/apps/quillpost.png").arg(size), QSize(size, size));
    return icon;
}

QFont DrawnFont()
{
    QFont font;
    font.setFamily("DejaVu Sans Condensed");
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(10);
    return font;
}

// A desktop session names itself in XDG_CURRENT_DESKTOP, and Qt then takes its font from the
// desktop's settings. Without one (a bare X server, Xvfb, the offscreen platform) the
// application font is only Qt's fallback, and the drawn font is the better choice.
QFont FormFont()
{
    return qEnvironmentVariableIsEmpty("XDG_CURRENT_DESKTOP") ? DrawnFont() : QApplication::font();
}

QString QStr(const std::string& S)
{
    return QString::fromStdString(S);
}

std::string Str(const QString& S)
{
    return S.toStdString();
}
