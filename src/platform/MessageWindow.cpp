/*
 * Delivers posted messages and a single timer to a window procedure through Qt's event system.
 * PostMessage and PostMessageFrom wrap a message in a TMessageEvent of one registered event type,
 * and TMessageWindow::event unwraps it and calls FProc, dropping a guarded message whose source
 * has expired. Each call to FProc, from a message or a timer tick, raises the counter that
 * DeliveredMessageCount returns.
 */
#include "platform/MessageWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimerEvent>

namespace {

class TMessageEvent : public QEvent {
public:
    TMessageEvent(std::weak_ptr<const void> ASource, bool AGuarded, unsigned AMsg, uintptr_t AWParam, intptr_t ALParam)
        : QEvent(TMessageWindow::MessageEventType()), Source(std::move(ASource)), Guarded(AGuarded), Msg(AMsg),
          WParam(AWParam), LParam(ALParam) {}

    std::weak_ptr<const void> Source;
    // Kept apart from Source because an unguarded message has an empty Source, which already reads
    // as expired; without this flag every unguarded message would be dropped.
    bool Guarded;

    unsigned Msg;
    uintptr_t WParam;
    intptr_t LParam;
};

uint64_t Delivered = 0;

}  // namespace

uint64_t DeliveredMessageCount()
{
    return Delivered;
}

TMessageWindow::TMessageWindow(const char* ClassName, TWindowProc Proc) : FProc(Proc)
{
    setObjectName(QString::fromLatin1(ClassName));
}

TMessageWindow::~TMessageWindow()
{
    KillTimer(1);
}

QEvent::Type TMessageWindow::MessageEventType()
{
    // Registered once, on the first call, so posting and the check in event() always agree on the
    // type number.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

bool TMessageWindow::SetTimer(unsigned Id, unsigned Interval)
{
    // Only timer id 1 exists; the upper bound keeps Interval within the int that startTimer takes.
    if (Id != 1 || Interval == 0 || Interval > 0x7FFFFFFFu)
        return false;
    KillTimer(Id);
    // Precise: a coarse timer may tick up to 5% early, which would cut a time limit short.
    FTimerId = static_cast<unsigned>(startTimer(static_cast<int>(Interval), Qt::PreciseTimer));
    return FTimerId != 0;
}

void TMessageWindow::KillTimer(unsigned Id)
{
    if (Id != 1 || FTimerId == 0)
        return;
    killTimer(static_cast<int>(FTimerId));
    FTimerId = 0;
}

bool TMessageWindow::event(QEvent* Event)
{
    if (Event->type() != MessageEventType())
        return QObject::event(Event);
    auto* message = static_cast<TMessageEvent*>(Event);
    if (message->Guarded && message->Source.expired())
        return true;
    ++Delivered;
    FProc(this, message->Msg, message->WParam, message->LParam);
    return true;
}

void TMessageWindow::timerEvent(QTimerEvent* Event)
{
    if (FTimerId == 0 || Event->timerId() != static_cast<int>(FTimerId))
        return;
    ++Delivered;
    FProc(this, WM_TIMER, 1, 0);
}

void PostMessage(HWND Window, unsigned Msg, uintptr_t WParam, intptr_t LParam)
{
    QCoreApplication::postEvent(Window, new TMessageEvent({}, false, Msg, WParam, LParam));
}

void PostMessageFrom(std::weak_ptr<const void> Source, HWND Window, unsigned Msg, uintptr_t WParam, intptr_t LParam)
{
    QCoreApplication::postEvent(Window, new TMessageEvent(std::move(Source), true, Msg, WParam, LParam));
}

intptr_t DefWindowProc(HWND, unsigned, uintptr_t, intptr_t)
{
    return 0;
}
