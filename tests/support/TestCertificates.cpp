#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

constexpr long Day = 24 * 60 * 60;
constexpr const char* LoopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

struct TFreeKey {
    void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
struct TFreeCert {
    void operator()(X509* Cert) const { X509_free(Cert); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFreeKey>;
using TCert = std::unique_ptr<X509, TFreeCert>;

void Require(bool Ok, const char* Step)
{
    if (!Ok)
        throw std::runtime_error(std::string("test certificates: ") + Step + " failed");
}

TKey NewKey()
{
    TKey Key(EVP_EC_gen("P-256"));
    Require(Key != nullptr, "key generation");
    return Key;
}

void AddExtension(X509* Cert, X509* Issuer, int Nid, const char* Value)
{
    X509V3_CTX Context;
    X509V3_set_ctx_nodb(&Context);
    X509V3_set_ctx(&Context, Issuer, Cert, nullptr, nullptr, 0);
    X509_EXTENSION* Extension = X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value);
    Require(Extension != nullptr && X509_add_ext(Cert, Extension, -1) == 1, "extension");
    X509_EXTENSION_free(Extension);
}

struct TRequest {
    std::string CommonName;
    const char* AltNames = nullptr;   // nullptr for an authority
    long ValidFrom = -Day;            // seconds from now
    long ValidUntil = 30 * Day;
};

// A certificate for Key signed by IssuerKey (Issuer null: self-signed).
TCert Issue(const TRequest& Request, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey)
{
    static long Serial = 1;
    TCert Cert(X509_new());
    Require(Cert != nullptr, "certificate");
    X509_set_version(Cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert.get()), Serial++);
    X509_gmtime_adj(X509_getm_notBefore(Cert.get()), Request.ValidFrom);
    X509_gmtime_adj(X509_getm_notAfter(Cert.get()), Request.ValidUntil);
    X509_NAME* Name = X509_get_subject_name(Cert.get());
    X509_NAME_add_entry_by_txt(Name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillpost tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(Request.CommonName.c_str()), -1, -1, 0);
    X509* Signer = Issuer ? Issuer : Cert.get();
    Require(X509_set_issuer_name(Cert.get(), X509_get_subject_name(Signer)) == 1, "issuer name");
    Require(X509_set_pubkey(Cert.get(), Key) == 1, "public key");
    AddExtension(Cert.get(), Signer, NID_subject_key_identifier, "hash");
    if (Request.AltNames == nullptr) {
        AddExtension(Cert.get(), Signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(Cert.get(), Signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(Cert.get(), Signer, NID_authority_key_identifier, "keyid:always");
        AddExtension(Cert.get(), Signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(Cert.get(), Signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(Cert.get(), Signer, NID_ext_key_usage, "serverAuth");
        AddExtension(Cert.get(), Signer, NID_subject_alt_name, Request.AltNames);
    }
    Require(X509_sign(Cert.get(), IssuerKey, EVP_sha256()) > 0, "signing");
    return Cert;
}

std::string Fingerprint(X509* Cert)
{
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Size = 0;
    Require(X509_digest(Cert, EVP_sha256(), Digest, &Size) == 1, "fingerprint");
    std::string Text;
    char Hex[4];
    for (unsigned int I = 0; I < Size; ++I) {
        std::snprintf(Hex, sizeof Hex, I == 0 ? "%02X" : ":%02X", Digest[I]);
        Text += Hex;
    }
    return Text;
}

void WriteCert(const std::string& Path, X509* Cert)
{
    BIO* File = BIO_new_file(Path.c_str(), "w");
    Require(File != nullptr && PEM_write_bio_X509(File, Cert) == 1, "writing a certificate");
    BIO_free(File);
}

void WriteKey(const std::string& Path, EVP_PKEY* Key)
{
    BIO* File = BIO_new_file(Path.c_str(), "w");
    Require(File != nullptr && PEM_write_bio_PrivateKey(File, Key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "writing a key");
    BIO_free(File);
}

}  // namespace

TTestCertificates::TTestCertificates()
{
    const TKey CaKey = NewKey();
    const TCert Ca = Issue({"Quillpost test CA"}, CaKey.get(), nullptr, CaKey.get());
    const TKey StrangerKey = NewKey();
    const TCert Stranger = Issue({"Unknown CA"}, StrangerKey.get(), nullptr, StrangerKey.get());
    CaFile = FDir.File("ca.pem");
    WriteCert(CaFile, Ca.get());

    auto Make = [this](const std::string& Stem, const TRequest& Request, X509* Issuer, EVP_PKEY* IssuerKey) {
        const TKey Key = NewKey();
        const TCert Cert = Issue(Request, Key.get(), Issuer, IssuerKey ? IssuerKey : Key.get());
        TPair Pair{FDir.File(Stem + ".pem"), FDir.File(Stem + ".key"), Fingerprint(Cert.get())};
        WriteCert(Pair.CertFile, Cert.get());
        WriteKey(Pair.KeyFile, Key.get());
        return Pair;
    };
    Loopback = Make("loopback", {"localhost", LoopbackNames}, Ca.get(), CaKey.get());
    OtherName = Make("othername", {"mail.example.org", "DNS:mail.example.org"}, Ca.get(), CaKey.get());
    Expired = Make("expired", {"localhost", LoopbackNames, -30 * Day, -Day}, Ca.get(), CaKey.get());
    Untrusted = Make("untrusted", {"localhost", LoopbackNames}, Stranger.get(), StrangerKey.get());
    SelfSigned = Make("selfsigned", {"localhost", LoopbackNames}, nullptr, nullptr);
}

namespace {

std::optional<std::string> Variable(const char* Name)
{
    const char* Value = std::getenv(Name);
    return Value ? std::optional<std::string>(Value) : std::nullopt;
}

void Restore(const char* Name, const std::optional<std::string>& Value)
{
    if (Value)
        setenv(Name, Value->c_str(), 1);
    else
        unsetenv(Name);
}

}  // namespace

TTrustedCa::TTrustedCa(const TTestCertificates& Certs)
    : FOldFile(Variable("SSL_CERT_FILE")), FOldDir(Variable("SSL_CERT_DIR"))
{
    setenv("SSL_CERT_FILE", Certs.CaFile.c_str(), 1);
    setenv("SSL_CERT_DIR", FEmptyDir.Path.c_str(), 1);
}

TTrustedCa::~TTrustedCa()
{
    Restore("SSL_CERT_FILE", FOldFile);
    Restore("SSL_CERT_DIR", FOldDir);
}
