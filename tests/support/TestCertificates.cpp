/*
 * Builds a set of P-256 certificates with OpenSSL in a temporary folder. One authority issues the
 * trusted server certificates. A second authority, which is never written to disk, issues the
 * untrusted certificate, and one certificate signs itself. Issue sets up each certificate: its
 * validity, its names, and extensions that depend on whether the request is for an authority. The
 * make lambda writes each certificate and key as PEM files and records the fingerprint. TTrustedCa
 * points the OpenSSL trust variables at the authority while it lives and puts back the old values
 * when it ends.
 */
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

// One day in seconds, used for the validity offsets in TRequest.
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

// Every OpenSSL step goes through this, so the first step that fails throws with its name, and the
// constructor fails as a whole.
void Require(bool Ok, const char* Step)
{
    if (!Ok)
        throw std::runtime_error(std::string("test certificates: ") + Step + " failed");
}

TKey NewKey()
{
    TKey key(EVP_EC_gen("P-256"));
    Require(key != nullptr, "key generation");
    return key;
}

void AddExtension(X509* Cert, X509* Issuer, int Nid, const char* Value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context names the issuer and the subject, so that "hash" comes from the certificate's
    // own public key and "keyid:always" from the issuer's key identifier.
    X509V3_set_ctx(&context, Issuer, Cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, Nid, Value);
    Require(extension != nullptr && X509_add_ext(Cert, extension, -1) == 1, "extension");
    X509_EXTENSION_free(extension);
}

struct TRequest {
    std::string CommonName;
    // A null AltNames chooses the authority extensions in Issue; a non-null one chooses the server
    // extensions.
    const char* AltNames = nullptr;   // nullptr for an authority
    long ValidFrom = -Day;            // seconds from now
    long ValidUntil = 30 * Day;
};

// A certificate for Key signed by IssuerKey (Issuer null: self-signed).
TCert Issue(const TRequest& Request, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey)
{
    // The counter runs across every certificate in the process, so the certificates get serials 1,
    // 2, 3 and so on in the order they are made.
    static long serial = 1;
    TCert cert(X509_new());
    Require(cert != nullptr, "certificate");
    // Versions count from zero, so 2 means X.509 v3, which the extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Both limits are measured in seconds from now. The defaults run from a day ago to 30 days
    // ahead; Expired runs from 30 days ago to yesterday.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), Request.ValidFrom);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), Request.ValidUntil);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillpost tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(Request.CommonName.c_str()), -1, -1, 0);
    // With no issuer, the certificate is its own signer, so its issuer name is its own subject.
    X509* signer = Issuer ? Issuer : cert.get();
    Require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
    // The public key must be set before the "hash" key identifier is worked out from it.
    Require(X509_set_pubkey(cert.get(), Key) == 1, "public key");
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (Request.AltNames == nullptr) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), signer, NID_subject_alt_name, Request.AltNames);
    }
    // The signature uses IssuerKey; a self-signed certificate passes its own key here.
    Require(X509_sign(cert.get(), IssuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string Fingerprint(X509* Cert)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    Require(X509_digest(Cert, EVP_sha256(), digest, &size) == 1, "fingerprint");
    std::string text;
    char hex[4];
    for (unsigned int i = 0; i < size; ++i) {
        // Each byte gives two upper-case hex digits with a colon in front of every byte after the
        // first: 0x0A, 0xFF gives "0A:FF". The four bytes of hex hold ":FF" and the terminator.
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += hex;
    }
    return text;
}

void WriteCert(const std::string& Path, X509* Cert)
{
    BIO* file = BIO_new_file(Path.c_str(), "w");
    Require(file != nullptr && PEM_write_bio_X509(file, Cert) == 1, "writing a certificate");
    BIO_free(file);
}

void WriteKey(const std::string& Path, EVP_PKEY* Key)
{
    BIO* file = BIO_new_file(Path.c_str(), "w");
    Require(file != nullptr && PEM_write_bio_PrivateKey(file, Key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "writing a key");
    BIO_free(file);
}

}  // namespace

TTestCertificates::TTestCertificates()
{
    // Only the trusted authority's certificate goes to ca.pem; the stranger's certificate and both
    // authority keys stay in memory.
    const TKey caKey = NewKey();
    const TCert ca = Issue({"Quillpost test CA"}, caKey.get(), nullptr, caKey.get());
    const TKey strangerKey = NewKey();
    const TCert stranger = Issue({"Unknown CA"}, strangerKey.get(), nullptr, strangerKey.get());
    CaFile = FDir.File("ca.pem");
    WriteCert(CaFile, ca.get());

    // When IssuerKey is null, the certificate signs itself with its own new key; SelfSigned passes
    // two nulls.
    auto make = [this](const std::string& Stem, const TRequest& Request, X509* Issuer, EVP_PKEY* IssuerKey) {
        const TKey key = NewKey();
        const TCert cert = Issue(Request, key.get(), Issuer, IssuerKey ? IssuerKey : key.get());
        TPair pair{FDir.File(Stem + ".pem"), FDir.File(Stem + ".key"), Fingerprint(cert.get())};
        WriteCert(pair.CertFile, cert.get());
        WriteKey(pair.KeyFile, key.get());
        return pair;
    };
    Loopback = make("loopback", {"localhost", LoopbackNames}, ca.get(), caKey.get());
    OtherName = make("othername", {"mail.example.org", "DNS:mail.example.org"}, ca.get(), caKey.get());
    Expired = make("expired", {"localhost", LoopbackNames, -30 * Day, -Day}, ca.get(), caKey.get());
    Untrusted = make("untrusted", {"localhost", LoopbackNames}, stranger.get(), strangerKey.get());
    SelfSigned = make("selfsigned", {"localhost", LoopbackNames}, nullptr, nullptr);
}

namespace {

std::optional<std::string> Variable(const char* Name)
{
    const char* value = std::getenv(Name);
    // Keeps the difference between a variable that is unset and one that is set, so Restore can
    // bring back either state.
    return value ? std::optional<std::string>(value) : std::nullopt;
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
    // Pointing SSL_CERT_DIR at an empty folder leaves SSL_CERT_FILE as the only source of trusted
    // authorities. FEmptyDir is a member, so it exists before this body runs.
    setenv("SSL_CERT_DIR", FEmptyDir.Path.c_str(), 1);
}

TTrustedCa::~TTrustedCa()
{
    // A variable that was unset before is unset again, not set to an empty value.
    Restore("SSL_CERT_FILE", FOldFile);
    Restore("SSL_CERT_DIR", FOldDir);
}
