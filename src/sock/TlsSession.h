// TLS on the socket component's own non-blocking descriptor. OpenSSL reads and writes
// through the platform's recv and send, so the socket's notices and error numbers stay
// what they are for plain data, and nothing here ever blocks or waits: a call that needs
// the socket says so, and the component waits on its notices as it does for plain data.
#pragma once

#include "platform/WinSock.h"

#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

class TTlsSession {
public:
    // Client side on Socket (connected). Fingerprint empty: the trust store decides and the
    // certificate must name Host; else only the certificate with that SHA-256 fingerprint
    // is accepted. Raises ESockError for a fingerprint that is not one.
    TTlsSession(TSocket Socket, const std::string& Host, const std::string& Fingerprint);
    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    // Done, or what to wait for, or how the socket ended: SocketFailed leaves the WinSock
    // error set, PeerClosed is the peer's close before the handshake was done.
    enum TStep { Done, WantRead, WantWrite, SocketFailed, PeerClosed };
    // Goes on with the handshake as far as the socket allows. Raises ESockError saying
    // what is wrong when the server or its certificate is refused.
    TStep Handshake();

    // As WinSock's recv and send: bytes, 0 at the end of the stream, or SOCKET_ERROR with
    // the WinSock error set (10035 when the socket must be waited for). A broken TLS
    // stream raises ESockError.
    int Receive(char* Buffer, int Length, bool Peek);
    int Send(const char* Buffer, int Length);
    // Decrypted bytes not yet taken.
    bool Pending() const;
    // Sends close_notify when the socket takes it at once; never waits.
    void Shutdown();
    // "TLSv1.3, TLS_AES_256_GCM_SHA384, CN=..." (protocol, cipher, certificate subject).
    std::string Description() const;

    // The fingerprint written without colons in upper case; empty when Text is not a
    // SHA-256 fingerprint. Accepts what `openssl x509 -fingerprint -sha256` prints.
    static std::string NormalFingerprint(const std::string& Text);

    struct TTransport;   // the socket under the session, as OpenSSL's BIO sees it
    struct TPin;         // the pinned fingerprint and the one the server showed

private:
    // The result of a failed read or write, as recv and send give it.
    int Failed(int Result);

    std::unique_ptr<TTransport> FTransport;
    std::unique_ptr<TPin> FPin;
    ssl_ctx_st* FContext = nullptr;
    ssl_st* FSsl = nullptr;
    std::string FHost;
    std::string FInput;   // decrypted and not yet taken
};
