// The server's side of loopback connections, in the fuzz process itself and driven by the
// same Qt event loop as the component under test: no second thread, no sleeps. It either
// sends scripted bytes in given pieces, one piece per round of the event loop, and then
// closes its sending side; or answers each command line like a server that accepts
// everything. Whatever the client sends is read at once and recorded.
#pragma once

#include <QSocketNotifier>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TFuzzPeer {
public:
    TFuzzPeer();
    ~TFuzzPeer();
    TFuzzPeer(const TFuzzPeer&) = delete;
    TFuzzPeer& operator=(const TFuzzPeer&) = delete;

    uint16_t Port() const { return FPort; }

    // The next connection gets these pieces, in order, then an orderly close of the
    // peer's sending side.
    void Script(std::vector<std::string> Pieces);
    // The next connection gets "220" and then "250" to every command, "354" to DATA,
    // "250" after the data's closing ".", "221" to QUIT.
    void AcceptEverything();
    // Ends the connection (and any other waiting to be accepted); Received stays.
    void EndSession();

    std::string Received;   // all bytes the client sent in this session
    int DataEnds = 0;       // messages the accepting server took in this session

private:
    void Accept();
    void Readable();
    void Writable();
    void Answer(const std::string& Line);
    void Queue(const std::string& Bytes);

    int FListen = -1;
    uint16_t FPort = 0;
    int FConnection = -1;
    std::unique_ptr<QSocketNotifier> FAcceptNotice, FReadNotice, FWriteNotice;
    bool FAnswering = false;
    bool FInData = false;
    bool FShutDown = false;
    std::vector<std::string> FPieces;
    size_t FNextPiece = 0;
    std::string FOutput;      // bytes taken from the script or answers, not yet sent
    std::string FLine;        // the command line being received
};
