// Certificates made by the tests themselves, written into a fresh temporary folder: a
// certificate authority the tests trust, server certificates it issued, and the ones a
// client must refuse. Keys are P-256, so making the whole set takes milliseconds.
//
//     TTestCertificates Certs;
//     TTrustedCa Trust(Certs);     // SSL_CERT_FILE names the tests' CA while it lives
//     Peer.StartTls(Certs.Loopback);
#pragma once

#include "TempDir.h"

#include <optional>
#include <string>

class TTestCertificates {
public:
    // A certificate and its key as PEM files, and the certificate's SHA-256 fingerprint
    // as `openssl x509 -fingerprint -sha256` prints it (upper case, colons).
    struct TPair {
        std::string CertFile;
        std::string KeyFile;
        std::string Fingerprint;
    };

    TTestCertificates();   // throws std::runtime_error when OpenSSL refuses a step

    std::string CaFile;      // the trusted authority's certificate
    // For 127.0.0.1, localhost and ::1, issued by the trusted authority.
    TPair Loopback;
    // For mail.example.org only, issued by the trusted authority.
    TPair OtherName;
    // For the loopback names, issued by the trusted authority, expired yesterday.
    TPair Expired;
    // For the loopback names, issued by an authority nobody trusts.
    TPair Untrusted;
    // For the loopback names, signed by its own key.
    TPair SelfSigned;

    const std::string& Folder() const { return FDir.Path.native(); }

private:
    TempDir FDir;
};

// While it lives, OpenSSL's standard variables point at the tests' authority only:
// SSL_CERT_FILE at its certificate and SSL_CERT_DIR at an empty folder. The old values
// come back afterwards.
class TTrustedCa {
public:
    explicit TTrustedCa(const TTestCertificates& Certs);
    ~TTrustedCa();
    TTrustedCa(const TTrustedCa&) = delete;
    TTrustedCa& operator=(const TTrustedCa&) = delete;

private:
    std::optional<std::string> FOldFile;
    std::optional<std::string> FOldDir;
    TempDir FEmptyDir;
};
