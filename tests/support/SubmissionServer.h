// A provider's submission port for the login tests: aiosmtpd taking mail only over STARTTLS,
// with the tests' own certificate for 127.0.0.1, and only after a login.
#pragma once

#include "AiosmtpdServer.h"
#include "TestCertificates.h"

#include <string>

struct TSubmissionServer {
    // Credentials: "name:password".
    explicit TSubmissionServer(const std::string& Credentials)
        : Server({"--cert", Certs.Loopback.CertFile, "--key", Certs.Loopback.KeyFile, "--require-starttls", "--auth",
                  Credentials})
    {
    }

    TTestCertificates Certs;
    AiosmtpdServer Server;
};
