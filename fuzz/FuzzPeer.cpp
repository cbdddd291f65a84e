/*
 * Implements TFuzzPeer as a non-blocking loopback listener whose QSocketNotifiers call Accept,
 * Readable and Writable from the Qt event loop. Accept takes one connection and arms a read and a
 * write notifier on it. Readable records every byte in Received and, when answering, passes each
 * complete line to Answer, which queues a reply through Queue. Writable sends FOutput, refilling
 * it from the script one piece at a time, and when both are used up it closes the sending side in
 * script mode and switches itself off. Script and AcceptEverything begin with EndSession, so call
 * them before the client connects.
 */
#include "FuzzPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void NonBlocking(int Fd)
{
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

TFuzzPeer::TFuzzPeer()
{
    // The address is left at port 0, so bind takes a free port; getsockname writes the chosen one
    // back into address.
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(FListen, 16) != 0
        || ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    // Non-blocking so that the accept loop in EndSession ends on EAGAIN instead of blocking.
    NonBlocking(FListen);
    FPort = ntohs(address.sin_port);
    FAcceptNotice = std::make_unique<QSocketNotifier>(FListen, QSocketNotifier::Read);
    QObject::connect(FAcceptNotice.get(), &QSocketNotifier::activated, [this] { Accept(); });
}

TFuzzPeer::~TFuzzPeer()
{
    EndSession();
    // The notifier goes before the descriptor is closed, so it never watches a closed descriptor.
    FAcceptNotice.reset();
    ::close(FListen);
}

void TFuzzPeer::Script(std::vector<std::string> Pieces)
{
    // EndSession runs first, so bytes still pending are read into Received before it is cleared.
    EndSession();
    Received.clear();
    DataEnds = 0;
    FAnswering = false;
    FPieces.clear();
    // Empty pieces are dropped because Writable would treat an empty FOutput as the end of the
    // script and shut down early.
    for (auto& piece : Pieces)
        if (!piece.empty())
            FPieces.push_back(std::move(piece));
    FNextPiece = 0;
}

void TFuzzPeer::AcceptEverything()
{
    Script({});
    FAnswering = true;
}

void TFuzzPeer::EndSession()
{
    // What the client wrote last is on the loopback already, but no event has read it yet.
    if (FConnection >= 0 && FReadNotice && FReadNotice->isEnabled())
        Readable();
    FReadNotice.reset();
    FWriteNotice.reset();
    if (FConnection >= 0)
        ::close(FConnection);
    FConnection = -1;
    // Connections the component made and gave up before they were taken.
    for (int stale = ::accept(FListen, nullptr, nullptr); stale >= 0; stale = ::accept(FListen, nullptr, nullptr))
        ::close(stale);
    FOutput.clear();
    FLine.clear();
    FInData = false;
    FShutDown = false;
}

void TFuzzPeer::Accept()
{
    const int connection = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0)
        return;
    // Without this, a second accepted connection would replace FConnection and its notifiers in
    // the middle of a session.
    if (FConnection >= 0) {   // one session at a time: a second connection is refused
        ::close(connection);
        return;
    }
    FConnection = connection;
    FReadNotice = std::make_unique<QSocketNotifier>(FConnection, QSocketNotifier::Read);
    QObject::connect(FReadNotice.get(), &QSocketNotifier::activated, [this] { Readable(); });
    FWriteNotice = std::make_unique<QSocketNotifier>(FConnection, QSocketNotifier::Write);
    QObject::connect(FWriteNotice.get(), &QSocketNotifier::activated, [this] { Writable(); });
    if (FAnswering)
        Queue("220 fuzz ready\r\n");
}

void TFuzzPeer::Readable()
{
    char block[65536];
    // At most 64 reads of 64 KiB each (4 MiB) per event, so one busy client cannot hold the event
    // loop; the rest waits for the next notification.
    for (int rounds = 0; rounds < 64; ++rounds) {
        const ssize_t got = ::recv(FConnection, block, sizeof block, 0);
        if (got <= 0) {
            // EAGAIN or EWOULDBLOCK only means the socket is drained, so the notifier stays on.
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                FReadNotice->setEnabled(false);   // the client closed: nothing more to read
            return;
        }
        Received.append(block, static_cast<size_t>(got));
        if (!FAnswering)
            continue;
        // FLine carries over between recv calls, so a line split across two blocks is answered
        // once, when its LF arrives.
        for (ssize_t i = 0; i < got; ++i) {
            FLine += block[i];
            if (block[i] == '\n') {
                Answer(FLine);
                FLine.clear();
            }
        }
    }
}

void TFuzzPeer::Answer(const std::string& Line)
{
    // In data mode only the exact line ".\r\n" ends the message; a dot-stuffed line such as "..x"
    // is ignored.
    if (FInData) {
        if (Line == ".\r\n") {
            FInData = false;
            ++DataEnds;
            Queue("250 stored\r\n");
        }
        return;
    }
    if (Line == "DATA\r\n") {
        FInData = true;
        Queue("354 go ahead\r\n");
    } else if (Line == "QUIT\r\n") {
        Queue("221 bye\r\n");
    } else {
        Queue("250 ok\r\n");
    }
}

void TFuzzPeer::Queue(const std::string& Bytes)
{
    FOutput += Bytes;
    if (FWriteNotice)
        FWriteNotice->setEnabled(true);
}

// One piece of the script per round: the client gets a chance to read in between.
void TFuzzPeer::Writable()
{
    // A new piece is taken only after the last one is fully sent, and the early return below
    // allows one send per round.
    if (FOutput.empty() && FNextPiece < FPieces.size())
        FOutput = FPieces[FNextPiece++];
    if (!FOutput.empty()) {
        const ssize_t sent = ::send(FConnection, FOutput.data(), FOutput.size(), MSG_NOSIGNAL);
        if (sent > 0)
            FOutput.erase(0, static_cast<size_t>(sent));
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            FOutput.clear();   // the client is gone
        return;
    }
    // In answering mode the sending side stays open; the notifier is switched off until Queue
    // turns it on again.
    if (!FAnswering && !FShutDown) {
        ::shutdown(FConnection, SHUT_WR);
        FShutDown = true;
    }
    FWriteNotice->setEnabled(false);
}
