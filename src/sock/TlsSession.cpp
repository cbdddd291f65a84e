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
    auto* Transport = static_cast<TTransport*>(BIO_get_data(Bio));
    BIO_clear_retry_flags(Bio);
    const int Count = WinSock::recv(Transport->Socket, Buffer, Length, 0);
    if (Count == 0)
        Transport->Ended = true;
    else if (Count < 0 && WinSock::WSAGetLastError() == WSAEWOULDBLOCK)
        BIO_set_retry_read(Bio);
    else if (Count < 0)
        Transport->Error = WinSock::WSAGetLastError();
    return Count;
}

int TransportWrite(BIO* Bio, const char* Buffer, int Length)
{
    auto* Transport = static_cast<TTransport*>(BIO_get_data(Bio));
    BIO_clear_retry_flags(Bio);
    const int Count = WinSock::send(Transport->Socket, Buffer, Length);
    if (Count < 0 && WinSock::WSAGetLastError() == WSAEWOULDBLOCK)
        BIO_set_retry_write(Bio);
    else if (Count < 0)
        Transport->Error = WinSock::WSAGetLastError();
    return Count;
}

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
    BIO_set_init(Bio, 1);
    return 1;
}

BIO* NewTransportBio(TTransport* Transport)
{
    static BIO_METHOD* const Method = [] {
        BIO_METHOD* M = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillpost socket");
        BIO_meth_set_write(M, TransportWrite);
        BIO_meth_set_read(M, TransportRead);
        BIO_meth_set_ctrl(M, TransportControl);
        BIO_meth_set_create(M, TransportCreate);
        return M;
    }();
    BIO* Bio = BIO_new(Method);
    if (Bio)
        BIO_set_data(Bio, Transport);
    return Bio;
}

std::string FingerprintOf(X509* Cert)
{
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Size = 0;
    if (Cert == nullptr || X509_digest(Cert, EVP_sha256(), Digest, &Size) != 1)
        return {};
    static const char Hex[] = "0123456789ABCDEF";
    std::string Text;
    for (unsigned int I = 0; I < Size; ++I) {
        Text += Hex[Digest[I] >> 4];
        Text += Hex[Digest[I] & 15];
    }
    return Text;
}

// With a pin, the chain's verdict is replaced by the comparison with the pin.
int VerifyPinned(int, X509_STORE_CTX* Store)
{
    auto* Ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(Store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* Pin = static_cast<TTlsSession::TPin*>(SSL_get_app_data(Ssl));
    Pin->Seen = FingerprintOf(X509_STORE_CTX_get0_cert(Store));
    return Pin->Seen == Pin->Expected ? 1 : 0;
}

// The newest reason OpenSSL gave, then its queue emptied.
std::string OpenSslReason()
{
    const unsigned long Code = ERR_peek_last_error();
    ERR_clear_error();
    const char* Reason = ERR_reason_error_string(Code);
    return Reason ? Reason : "unknown error";
}

std::string VerifyFailureText(long Code, const std::string& Host)
{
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
    unsigned char Address[16];
    return inet_pton(AF_INET, Host.c_str(), Address) == 1 || inet_pton(AF_INET6, Host.c_str(), Address) == 1;
}

}  // namespace

std::string TTlsSession::NormalFingerprint(const std::string& Text)
{
    const size_t Equals = Text.rfind('=');   // "sha256 Fingerprint=AB:CD:..."
    std::string Hex;
    for (size_t I = Equals == std::string::npos ? 0 : Equals + 1; I < Text.size(); ++I) {
        const unsigned char C = static_cast<unsigned char>(Text[I]);
        if (std::isxdigit(C))
            Hex += static_cast<char>(std::toupper(C));
        else if (C != ':' && !std::isspace(C))
            return {};
    }
    return Hex.size() == 64 ? Hex : std::string();
}

TTlsSession::TTlsSession(TSocket Socket, const std::string& Host, const std::string& Fingerprint)
    : FTransport(std::make_unique<TTransport>(TTransport{Socket})), FHost(Host)
{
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
    SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
    SSL_CTX_set_options(FContext, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The system's store, or the one SSL_CERT_FILE / SSL_CERT_DIR name.
    SSL_CTX_set_default_verify_paths(FContext);
    FSsl = SSL_new(FContext);
    BIO* Bio = FSsl ? NewTransportBio(FTransport.get()) : nullptr;
    if (Bio == nullptr)
        throw ESockError("TLS unavailable: " + OpenSslReason());
    SSL_set_bio(FSsl, Bio, Bio);
    if (!IsAddressLiteral(Host))
        SetServerName(FSsl, Host);
    if (FPin) {
        SSL_set_app_data(FSsl, FPin.get());
        SSL_set_verify(FSsl, SSL_VERIFY_PEER, VerifyPinned);
    } else {
        X509_VERIFY_PARAM* Param = SSL_get0_param(FSsl);
        X509_VERIFY_PARAM_set_hostflags(Param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (IsAddressLiteral(Host))
            X509_VERIFY_PARAM_set1_ip_asc(Param, Host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(Param, Host.c_str(), Host.size());
        SSL_set_verify(FSsl, SSL_VERIFY_PEER, nullptr);
    }
}

TTlsSession::~TTlsSession()
{
    SSL_free(FSsl);   // and the BIO with it
    SSL_CTX_free(FContext);
}

TTlsSession::TStep TTlsSession::Handshake()
{
    ERR_clear_error();
    const int Result = SSL_connect(FSsl);
    if (Result == 1)
        return Done;
    const int Error = SSL_get_error(FSsl, Result);
    if (Error == SSL_ERROR_WANT_READ)
        return WantRead;
    if (Error == SSL_ERROR_WANT_WRITE)
        return WantWrite;
    if (FPin && !FPin->Seen.empty() && FPin->Seen != FPin->Expected) {
        ERR_clear_error();
        throw ESockError("The server's certificate is not the pinned one (its SHA-256 fingerprint is " + FPin->Seen + ")");
    }
    if (const long Verdict = SSL_get_verify_result(FSsl); !FPin && Verdict != X509_V_OK) {
        ERR_clear_error();
        throw ESockError(VerifyFailureText(Verdict, FHost));
    }
    if (FTransport->Error != 0) {
        ERR_clear_error();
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
    const int Error = SSL_get_error(FSsl, Result);
    if (Error == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return 0;
    }
    if (Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE) {
        WinSock::WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    if (FTransport->Error != 0) {
        ERR_clear_error();
        WinSock::WSASetLastError(FTransport->Error);
        return SOCKET_ERROR;
    }
    if (FTransport->Ended) {
        ERR_clear_error();
        return 0;
    }
    throw ESockError("TLS failed: " + OpenSslReason());
}

int TTlsSession::Receive(char* Buffer, int Length, bool Peek)
{
    if (FInput.empty()) {
        char Chunk[16384];   // one TLS record at most
        ERR_clear_error();
        const int Got = SSL_read(FSsl, Chunk, sizeof Chunk);
        if (Got <= 0)
            return Failed(Got);
        FInput.assign(Chunk, static_cast<size_t>(Got));
    }
    const int Count = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(Length, 0)), FInput.size()));
    std::memcpy(Buffer, FInput.data(), static_cast<size_t>(Count));
    if (!Peek)
        FInput.erase(0, static_cast<size_t>(Count));
    return Count;
}

int TTlsSession::Send(const char* Buffer, int Length)
{
    if (Length <= 0)
        return 0;
    ERR_clear_error();
    const int Count = SSL_write(FSsl, Buffer, Length);
    return Count > 0 ? Count : Failed(Count);
}

bool TTlsSession::Pending() const
{
    return !FInput.empty() || SSL_pending(FSsl) > 0;
}

void TTlsSession::Shutdown()
{
    if (SSL_is_init_finished(FSsl))
        SSL_shutdown(FSsl);
    ERR_clear_error();
}

std::string TTlsSession::Description() const
{
    std::string Text = std::string(SSL_get_version(FSsl)) + " " + SSL_get_cipher_name(FSsl);
    X509* Peer = SSL_get0_peer_certificate(FSsl);
    BIO* Memory = Peer ? BIO_new(BIO_s_mem()) : nullptr;
    if (Memory && X509_NAME_print_ex(Memory, X509_get_subject_name(Peer), 0, XN_FLAG_RFC2253) >= 0) {
        char* Data = nullptr;
        const long Size = BIO_get_mem_data(Memory, &Data);
        Text += ", subject " + std::string(Data, static_cast<size_t>(Size));
    }
    BIO_free(Memory);
    return Text;
}
