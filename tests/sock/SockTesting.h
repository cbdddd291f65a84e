// Shared helpers of the socket component tests.
#pragma once

#include "platform/EventPump.h"
#include "sock/Psock.h"

#include "MessageOf.h"
#include "ScriptedPeer.h"
#include "TestBytes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Opens the protected steps to the tests and records every status text.
class TTestSock : public TPowersock {
public:
    TTestSock()
    {
        OnStatus = [this](TComponent* Sender, const std::string& Status) {
            EXPECT_EQ(Sender, this);
            Statuses.push_back(Status);
        };
    }

    using TPowersock::CheckSocketError;
    using TPowersock::WindowHandle;

    std::vector<std::string> Statuses;
};

// Drops every message posted to a window while it lives: a notice or lookup answer
// that never comes.
class TSwallowMessages : public QObject {
public:
    explicit TSwallowMessages(QObject* Target) : FTarget(Target) { FTarget->installEventFilter(this); }
    ~TSwallowMessages() override { FTarget->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* Event) override { return Event->type() == TMessageWindow::MessageEventType(); }

private:
    QObject* FTarget;
};

// Calls Action from the tick of a timer after Milliseconds, once.
class TTimedAction {
public:
    TTimedAction(uint32_t Milliseconds, std::function<void()> Action) : FAction(std::move(Action))
    {
        FTimer.SetInterval(Milliseconds);
        FTimer.SetOnTimer([this](TObject*) {
            FTimer.SetEnabled(false);
            FAction();
        });
    }

private:
    std::function<void()> FAction;
    TThreadTimer FTimer;
};

// What the peer sends and the lines ReadLn returns for it: the same over a plain socket
// and over TLS.
struct TReadLnCase {
    const char* Name;
    std::function<void(TScriptedPeer&)> Script;
    std::vector<std::string> Lines;
};

inline const std::vector<TReadLnCase>& ReadLnCases()
{
    static const std::vector<TReadLnCase> cases = {
        {"two replies queued together", [](TScriptedPeer& P) { P.Send("250 OK\r\n354 go\r\n"); },
         {"250 OK\r\n", "354 go\r\n"}},
        {"a line in three pieces",
         [](TScriptedPeer& P) { P.Send("25").Pause(20).Send("0 OK\r").Pause(20).Send("\n"); }, {"250 OK\r\n"}},
        {"bare LF ends a line", [](TScriptedPeer& P) { P.Send("250 OK\n"); }, {"250 OK\n"}},
        {"CR alone does not", [](TScriptedPeer& P) { P.Send("25\r0\rOK\r\n"); }, {"25\r0\rOK\r\n"}},
        {"peer closes mid-line", [](TScriptedPeer& P) { P.Send("25").Pause(20).Close(); }, {""}},
        {"peer closes after a line", [](TScriptedPeer& P) { P.Send("221 bye\r\n").Close(); }, {"221 bye\r\n", ""}},
        {"a line longer than a TLS record",
         [](TScriptedPeer& P) { P.Send(std::string(40000, 'x') + "\r\n250 OK\r\n"); },
         {std::string(40000, 'x') + "\r\n", "250 OK\r\n"}},
    };
    return cases;
}

inline void ConnectTo(TPowersock& Sock, const TScriptedPeer& Peer)
{
    Sock.Host = "127.0.0.1";
    Sock.Port = Peer.Port();
    Sock.TimeOut = 5000;
    Sock.Connect();
}

// Pumps events until Done() or Milliseconds passed.
template <class TDone>
bool PumpUntil(TDone Done, int Milliseconds = 2000)
{
    QElapsedTimer clock;
    clock.start();
    while (!Done() && clock.elapsed() < Milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return Done();
}

inline int OpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}
