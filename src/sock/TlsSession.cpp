/*
 * Runs a TLS client session over an already connected non-blocking socket by giving OpenSSL a
 * custom BIO whose reads and writes call the platform's recv and send directly. The BIO records in
 * the shared transport record whether the peer ended the stream and which socket error ended it,
 * and Handshake and Failed read those records to turn OpenSSL's results back into WinSock-style
 * returns. Certificates are judged either by the trust store plus a name check, or only by
 * comparing the leaf's SHA-256 fingerprint with a pin. Decrypted bytes are held in FInput so that
 * a peek leaves them for the next read.
 */
#include "sock/TlsSession.h"

#include "rtl/Exceptions.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cstring>

struct TTlsSession::TTransport {
    TSocket Socket;
    bool Ended = false;   // the peer closed the stream
    int Error = 0;        // the WinSock error that ended it
};

struct TTlsSession::TPin {
    std::string Expected;   // normal form
    std::string Seen;       // normal form of the server's certificate, once shown
};

namespace {

using TTransport = TTlsSession::TTransport;

int TransportRead(BIO* Bio, char* Buffer, int Length)
{
    auto* transport = static_cast<TTransport*>(BIO_get_data(Bio));
    // Retry flags are cleared first so a flag left by an earlier call cannot make OpenSSL retry a
    // read that failed for good.
    BIO_clear_retry_flags(Bio);
    const int count = WinSock::recv(transport->Socket, Buffer, Length, 0);
    // Zero is the peer's orderly close; only would-block asks OpenSSL to retry, and any other
    // failure keeps its error for Handshake and Failed to report.
    if (count == 0)
        transport->Ended = true;
    else if (count < 0 && WinSock::WSAGetLastError() == WSAEWOULDBLOCK)
        BIO_set_retry_read(Bio);
    else if (count < 0)
        transport->Error = WinSock::WSAGetLastError();
    return count;
}

int TransportWrite(BIO* Bio, const char* Buffer, int Length)
{
    auto* transport = static_cast<TTransport*>(BIO_get_data(Bio));
    BIO_clear_retry_flags(Bio);
    const int count = WinSock::send(transport->Socket, Buffer, Length);
    if (count < 0 && WinSock::WSAGetLastError() == WSAEWOULDBLOCK)
        BIO_set_retry_write(Bio);
    else if (count < 0)
        transport->Error = WinSock::WSAGetLastError();
    return count;
}

// Only flush and end-of-stream are answered; every other control command returns 0, which OpenSSL
// takes as not supported.
long TransportControl(BIO* Bio, int Command, long, void*)
{
    if (Command == BIO_CTRL_FLUSH)
        return 1;   // every write goes straight to the socket
    if (Command == BIO_CTRL_EOF)
        return static_cast<TTransport*>(BIO_get_data(Bio))->Ended ? 1 : 0;
    return 0;
}

int TransportCreate(BIO* Bio)
{
    // Marks the BIO initialised; without this OpenSSL refuses to read or write through it.
    BIO_set_init(Bio, 1);
    return 1;
}

BIO* NewTransportBio(TTransport* Transport)
{
    // The method table is built once and shared by all sessions; each BIO gets its own transport
    // pointer as data, so the session must keep FTransport alive while its SSL holds the BIO.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillpost socket");
        BIO_meth_set_write(m, TransportWrite);
        BIO_meth_set_read(m, TransportRead);
        BIO_meth_set_ctrl(m, TransportControl);
        BIO_meth_set_create(m, TransportCreate);
        return m;
    }();
    BIO* bio = BIO_new(method);
    if (bio)
        BIO_set_data(bio, Transport);
    return bio;
}

std::string FingerprintOf(X509* Cert)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A missing certificate or a failed digest gives an empty text, which never equals a pin
    // because a valid Expected is always 64 characters.
    if (Cert == nullptr || X509_digest(Cert, EVP_sha256(), digest, &size) != 1)
        return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    // Each byte becomes two upper-case hex digits with no separators, the same form
    // NormalFingerprint produces, so the two compare directly; a byte of 0xAB gives "AB".
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// With a pin, the chain's verdict is replaced by the comparison with the pin.
int VerifyPinned(int, X509_STORE_CTX* Store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(Store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* pin = static_cast<TTlsSession::TPin*>(SSL_get_app_data(ssl));
    // OpenSSL's own verdict (the ignored first argument) is dropped; each call records the leaf
    // certificate's fingerprint in Seen so Handshake can quote it when it is not the pinned one.
    pin->Seen = FingerprintOf(X509_STORE_CTX_get0_cert(Store));
    return pin->Seen == pin->Expected ? 1 : 0;
}

// The newest reason OpenSSL gave, then its queue emptied.
std::string OpenSslReason()
{
    // Takes the newest code before clearing, so the queue is empty for the next OpenSSL call; a
    // code with no reason text gives "unknown error".
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "unknown error";
}

std::string VerifyFailureText(long Code, const std::string& Host)
{
    // Expiry and name mismatches get their own texts; the chain problems share one text carrying
    // OpenSSL's detail, and any other code falls through to a general refusal.
    switch (Code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "The server's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "The server's certificate is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "The server's certificate was issued for another name than " + Host;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return std::string("The server's certificate is not trusted (") + X509_verify_cert_error_string(Code) + ")";
    default:
        return std::string("The server's certificate was refused: ") + X509_verify_cert_error_string(Code);
    }
}

// The server name for SNI. OpenSSL's SSL_set_tlsext_host_name macro casts the name with a
// C cast; the call it stands for is made here instead, with the one cast it needs: OpenSSL
// copies the name and never writes to it.
void SetServerName(SSL* Ssl, const std::string& Host)
{
    SSL_ctrl(Ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(Host.c_str()));
}

bool IsAddressLiteral(const std::string& Host)
{
    // Sixteen bytes is enough for an IPv6 address; the parsed value itself is thrown away.
    unsigned char address[16];
    return inet_pton(AF_INET, Host.c_str(), address) == 1 || inet_pton(AF_INET6, Host.c_str(), address) == 1;
}

}  // namespace

std::string TTlsSession::NormalFingerprint(const std::string& Text)
{
    // Starting after the last '=' skips a prefix such as "sha256 Fingerprint="; with no '=' the
    // whole text is read.
    const size_t equals = Text.rfind('=');   // "sha256 Fingerprint=AB:CD:..."
    std::string hex;
    for (size_t i = equals == std::string::npos ? 0 : equals + 1; i < Text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(Text[i]);
        if (std::isxdigit(c))
            hex += static_cast<char>(std::toupper(c));
        else if (c != ':' && !std::isspace(c))
            return {};
    }
    // A SHA-256 digest is 32 bytes, so 64 hex digits; "ab:cd" gives "ABCD", four digits, and so an
    // empty result.
    return hex.size() == 64 ? hex : std::string();
}

TTlsSession::TTlsSession(TSocket Socket, const std::string& Host, const std::string& Fingerprint)
    : FTransport(std::make_unique<TTransport>(TTransport{Socket})), FHost(Host)
{
    // The pin is checked before any OpenSSL object exists, so a bad fingerprint raises without
    // touching the TLS library.
    if (!Fingerprint.empty()) {
        FPin = std::make_unique<TPin>();
        FPin->Expected = NormalFingerprint(Fingerprint);
        if (FPin->Expected.empty())
            throw ESockError("Invalid certificate fingerprint: " + Fingerprint);
    }
    ERR_clear_error();
    FContext = SSL_CTX_new(TLS_client_method());
    if (FContext == nullptr)
        throw ESockError("TLS unavailable: " + OpenSslReason());
    // TLS 1.2 is the lowest version offered; renegotiation is refused and a peer that closes
    // without close_notify is treated as a plain end of stream.
    SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
    SSL_CTX_set_options(FContext, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let SSL_write return fewer bytes than asked, as send does, and a retried
    // write may pass the same data from another address.
    SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The system's store, or the one SSL_CERT_FILE / SSL_CERT_DIR name.
    SSL_CTX_set_default_verify_paths(FContext);
    FSsl = SSL_new(FContext);
    BIO* bio = FSsl ? NewTransportBio(FTransport.get()) : nullptr;
    if (bio == nullptr)
        throw ESockError("TLS unavailable: " + OpenSslReason());
    // One BIO serves both directions; the SSL owns it and frees it in SSL_free.
    SSL_set_bio(FSsl, bio, bio);
    // An address literal gets no SNI name, since SNI carries host names only.
    if (!IsAddressLiteral(Host))
        SetServerName(FSsl, Host);
    if (FPin) {
        SSL_set_app_data(FSsl, FPin.get());
        // With a pin, VerifyPinned decides alone; the pin record is reached through the SSL's app
        // data, so FPin must outlive FSsl.
        SSL_set_verify(FSsl, SSL_VERIFY_PEER, VerifyPinned);
    } else {
        X509_VERIFY_PARAM* param = SSL_get0_param(FSsl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // The trust-store path checks an address literal against the certificate's IP entries and
        // any other host against its names, with partial wildcards such as "w*.example" refused.
        if (IsAddressLiteral(Host))
            X509_VERIFY_PARAM_set1_ip_asc(param, Host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, Host.c_str(), Host.size());
        SSL_set_verify(FSsl, SSL_VERIFY_PEER, nullptr);
    }
}

TTlsSession::~TTlsSession()
{
    // The SSL is freed before the context, and FTransport, a member, is destroyed only after this
    // body, so the BIO never points at a freed transport.
    SSL_free(FSsl);   // and the BIO with it
    SSL_CTX_free(FContext);
}

TTlsSession::TStep TTlsSession::Handshake()
{
    ERR_clear_error();
    // Each call goes on as far as the non-blocking socket allows; WantRead and WantWrite tell the
    // caller to wait for a socket notice and call again.
    const int result = SSL_connect(FSsl);
    if (result == 1)
        return Done;
    const int error = SSL_get_error(FSsl, result);
    if (error == SSL_ERROR_WANT_READ)
        return WantRead;
    if (error == SSL_ERROR_WANT_WRITE)
        return WantWrite;
    // Reasons are checked from the most specific down: a pin mismatch, then a trust-store verdict,
    // then a socket error or close seen by the BIO, and only then OpenSSL's own reason.
    if (FPin && !FPin->Seen.empty() && FPin->Seen != FPin->Expected) {
        ERR_clear_error();
        throw ESockError("The server's certificate is not the pinned one (its SHA-256 fingerprint is " + FPin->Seen + ")");
    }
    if (const long verdict = SSL_get_verify_result(FSsl); !FPin && verdict != X509_V_OK) {
        ERR_clear_error();
        throw ESockError(VerifyFailureText(verdict, FHost));
    }
    if (FTransport->Error != 0) {
        ERR_clear_error();
        // The BIO's socket error is put back as the WinSock error so the caller reports it as it
        // would for plain data.
        WinSock::WSASetLastError(FTransport->Error);
        return SocketFailed;
    }
    if (FTransport->Ended) {
        ERR_clear_error();
        return PeerClosed;
    }
    throw ESockError("TLS handshake failed: " + OpenSslReason());
}

int TTlsSession::Failed(int Result)
{
    const int error = SSL_get_error(FSsl, Result);
    // An orderly TLS close reads as 0, the same as recv at the end of a stream.
    if (error == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return 0;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // A read or write that needs the socket becomes WSAEWOULDBLOCK (10035), so callers wait
        // exactly as they do without TLS.
        WinSock::WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    if (FTransport->Error != 0) {
        ERR_clear_error();
        WinSock::WSASetLastError(FTransport->Error);
        return SOCKET_ERROR;
    }
    // A socket closed without a TLS close is also taken as the end of the stream.
    if (FTransport->Ended) {
        ERR_clear_error();
        return 0;
    }
    throw ESockError("TLS failed: " + OpenSslReason());
}

int TTlsSession::Receive(char* Buffer, int Length, bool Peek)
{
    // OpenSSL is read only when nothing is held; otherwise the call returns held bytes and never
    // reads further, so a call may return fewer bytes than asked.
    if (FInput.empty()) {
        char chunk[16384];   // one TLS record at most
        ERR_clear_error();
        const int got = SSL_read(FSsl, chunk, sizeof chunk);
        if (got <= 0)
            return Failed(got);
        FInput.assign(chunk, static_cast<size_t>(got));
    }
    // A negative Length copies nothing; with 12 bytes held and Length 5, five bytes are copied
    // and, unless peeking, seven stay for the next call.
    const int count = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(Length, 0)), FInput.size()));
    std::memcpy(Buffer, FInput.data(), static_cast<size_t>(count));
    if (!Peek)
        FInput.erase(0, static_cast<size_t>(count));
    return count;
}

int TTlsSession::Send(const char* Buffer, int Length)
{
    // Nothing is sent for an empty or negative length, which also keeps a zero-byte SSL_write from
    // being taken as a failure.
    if (Length <= 0)
        return 0;
    ERR_clear_error();
    const int count = SSL_write(FSsl, Buffer, Length);
    return count > 0 ? count : Failed(count);
}

bool TTlsSession::Pending() const
{
    // Counts bytes already taken off the socket, both held here and buffered inside OpenSSL, which
    // no socket read notice will announce again.
    return !FInput.empty() || SSL_pending(FSsl) > 0;
}

void TTlsSession::Shutdown()
{
    // close_notify is sent only after a finished handshake; its result is ignored, since the
    // non-blocking socket may not take it and nothing here waits.
    if (SSL_is_init_finished(FSsl))
        SSL_shutdown(FSsl);
    ERR_clear_error();
}

std::string TTlsSession::Description() const
{
    std::string text = std::string(SSL_get_version(FSsl)) + " " + SSL_get_cipher_name(FSsl);
    X509* peer = SSL_get0_peer_certificate(FSsl);
    // The memory BIO exists only when there is a peer certificate; BIO_free accepts the null
    // pointer left otherwise.
    BIO* memory = peer ? BIO_new(BIO_s_mem()) : nullptr;
    if (memory && X509_NAME_print_ex(memory, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253) >= 0) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(memory, &data);
        // The memory data carries no terminating NUL, so its length is passed explicitly.
        text += ", subject " + std::string(data, static_cast<size_t>(size));
    }
    BIO_free(memory);
    return text;
}
