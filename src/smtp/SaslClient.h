// The client side of one login exchange. GNU SASL does SCRAM-SHA-256, PLAIN
// and LOGIN; the bearer-token mechanisms XOAUTH2 and OAUTHBEARER are one
// message each and written here. Every message in and out is Base64.
#pragma once

#include "rtl/Exceptions.h"

#include <string>

// A login the server refused; the text is its reply line.
class ELoginError : public Exception {
    using Exception::Exception;
};

struct Gsasl;
struct Gsasl_session;

class TSaslClient {
public:
    // Password is the token for XOAUTH2 and OAUTHBEARER.
    TSaslClient(const std::string& Mechanism, const std::string& Login, const std::string& Password);
    ~TSaslClient();
    TSaslClient(const TSaslClient&) = delete;
    TSaslClient& operator=(const TSaslClient&) = delete;

    // Whether the client speaks first, so its first message may go with AUTH.
    bool ClientFirst() const;
    // The answer to the server's challenge ("" before the first one). Throws
    // ELoginError when the server's message is not valid for the mechanism.
    std::string Step(const std::string& Challenge);

private:
    std::string FMechanism;
    std::string FLogin;
    std::string FPassword;
    int FSteps = 0;
    Gsasl* FContext = nullptr;
    Gsasl_session* FSession = nullptr;
};
