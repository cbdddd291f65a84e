// A scripted TCP peer on 127.0.0.1 for socket and SMTP tests.
//
// It listens on a free port and runs in a thread of its own, so it answers while the
// test thread pumps Qt events inside a blocking-style socket operation. Connections are
// served one at a time; each one runs the same script, built before the client connects:
//
//     TScriptedPeer Peer;
//     Peer.Send("220 ready\r\n").ExpectLine().Send("25").Pause(20).Send("0 OK\r\n");
//     Smtp.Port = Peer.Port();
//
// When the script ends without closing, the peer goes silent: it keeps reading (and
// recording) until the client closes. Every byte received is recorded, except in Discard
// mode, which only counts. All waits of the peer end when it is destroyed.
//
// StartTls(Pair) makes the peer the server side of a TLS handshake with that certificate;
// the steps after it speak through TLS (Received() records the decrypted bytes). A failed
// handshake ends the connection. The peer listens on ::1 instead when asked.
#pragma once

#include "TestCertificates.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;

class TScriptedPeer {
public:
    enum TLoopback { Ipv4, Ipv6 };
    explicit TScriptedPeer(TLoopback Address = Ipv4);
    ~TScriptedPeer();
    TScriptedPeer(const TScriptedPeer&) = delete;
    TScriptedPeer& operator=(const TScriptedPeer&) = delete;

    uint16_t Port() const { return FPort; }

    // Script steps, run in order for each connection.
    TScriptedPeer& Send(std::string Bytes);          // sends the bytes as they are
    TScriptedPeer& Pause(int Milliseconds);          // waits; with Send, splits a reply
    TScriptedPeer& ExpectLine();                     // reads until a line (LF) arrived
    TScriptedPeer& ExpectUntil(std::string Marker);  // reads until Marker arrived
    TScriptedPeer& ExpectBytes(size_t Count);        // reads until Count more bytes arrived
    // For every line received until the client closes, sends Reply(line) (the line
    // with its line end; an empty reply sends nothing). Runs on the peer's thread.
    TScriptedPeer& Answer(std::function<std::string(const std::string& Line)> Reply);
    TScriptedPeer& Close();     // orderly close (FIN)
    TScriptedPeer& Reset();     // close with SO_LINGER 0 (RST)
    TScriptedPeer& Discard();   // reads and drops everything until the client closes
    TScriptedPeer& StartTls(const TTestCertificates::TPair& Certificate);

    std::string Received() const;     // every byte recorded, all connections
    uint64_t Discarded() const;       // bytes dropped in Discard mode
    int Connections() const;          // connections accepted so far
    int Finished() const;             // connections the peer is done with
    int TlsSessions() const;          // TLS handshakes the peer completed

    // Block the calling thread (no event pump) until the condition holds or the
    // time is up; the result says whether it holds.
    bool WaitForReceived(size_t Bytes, int Milliseconds) const;
    bool WaitForFinished(int Count, int Milliseconds) const;
    bool WaitForDiscarded(uint64_t Bytes, int Milliseconds) const;

    // A port on 127.0.0.1 on which nothing listens.
    static uint16_t ClosedPort();

private:
    struct TStep {
        // Scoped, so that the kinds do not hide the peer's functions of the same names.
        enum class TKind { Send, Pause, Until, Bytes, Answer, Close, Reset, Discard, Tls };
        using enum TKind;
        TStep(TKind AKind, std::string AData = {}, size_t ACount = 0,
              std::function<std::string(const std::string&)> AReply = {})
            : Kind(AKind), Data(std::move(AData)), Count(ACount), Reply(std::move(AReply)) {}

        TKind Kind;
        std::string Data;
        size_t Count;
        std::function<std::string(const std::string&)> Reply;
        std::string Key;   // the key file of a TLS step (Data is its certificate file)
    };

    TScriptedPeer& Add(TStep Step);
    void Run();
    void Serve(int Connection);
    // Reads what is there into Pending (and the record); false at the end of the
    // connection or when the peer stops.
    bool ReadSome(int Connection, std::string& Pending);
    void Unrecord(size_t Count);   // takes the last Count bytes out of the record
    bool Wait(int Fd, int Milliseconds, short Events = POLLIN) const;   // false when stopping or timed out
    bool SendAll(int Connection, const std::string& Bytes);   // false when stopping or closed
    // Bytes received (through TLS when it runs), waiting for them; 0 or less at the end.
    long Receive(int Connection, char* Buffer, size_t Size);
    // Waits as OpenSSL asks after Result; false when the TLS connection failed or stopping.
    bool WaitForTls(int Connection, int Result);
    // Early: bytes already received, the start of the client's handshake.
    bool AcceptTls(int Connection, const std::string& CertFile, const std::string& KeyFile, const std::string& Early);
    void EndTls();

    int FListener = -1;
    int FStopPipe[2] = {-1, -1};
    uint16_t FPort = 0;
    std::vector<TStep> FScript;
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::string FReceived;
    uint64_t FDiscarded = 0;
    int FConnections = 0;
    int FFinished = 0;
    int FTlsSessions = 0;
    ssl_st* FTls = nullptr;   // the TLS session of the connection being served
    std::thread FThread;
};
