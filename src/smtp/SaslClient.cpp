/*
 * Runs one login exchange. XOAUTH2 and OAUTHBEARER build their messages here and set up no library
 * state. Every other mechanism gets a GNU SASL context and session in the constructor, which the
 * destructor frees. Step counts its calls, so callers must pass the server's challenges in order.
 */
#include "SaslClient.h"

#include <gsasl.h>

namespace {

bool IsToken(const std::string& Mechanism)
{
    return Mechanism == "XOAUTH2" || Mechanism == "OAUTHBEARER";
}

std::string Base64(const std::string& Data)
{
    char* out = nullptr;
    size_t length = 0;
    if (gsasl_base64_to(Data.data(), Data.size(), &out, &length) != GSASL_OK)
        throw Exception("Out of memory");
    std::string result(out, length);
    gsasl_free(out);
    return result;
}

[[noreturn]] void Fail(int Code)
{
    throw Exception(std::string("Login failed: ") + gsasl_strerror(Code));
}

}  // namespace

TSaslClient::TSaslClient(const std::string& Mechanism, const std::string& Login, const std::string& Password)
    : FMechanism(Mechanism), FLogin(Login), FPassword(Password)
{
    // Token mechanisms leave FContext and FSession null, so the destructor frees nothing.
    if (IsToken(FMechanism))
        return;
    int rc = gsasl_init(&FContext);
    if (rc != GSASL_OK)
        Fail(rc);
    rc = gsasl_client_start(FContext, FMechanism.c_str(), &FSession);
    if (rc != GSASL_OK) {
        // The destructor does not run when the constructor throws, so the context is freed here.
        gsasl_done(FContext);
        Fail(rc);
    }
    gsasl_property_set(FSession, GSASL_AUTHID, FLogin.c_str());
    gsasl_property_set(FSession, GSASL_PASSWORD, FPassword.c_str());
}

TSaslClient::~TSaslClient()
{
    if (FSession)
        gsasl_finish(FSession);
    if (FContext)
        gsasl_done(FContext);
}

bool TSaslClient::ClientFirst() const
{
    // Only LOGIN waits for the server's prompt; every other mechanism, token ones included, may
    // send its first message with AUTH.
    return FMechanism != "LOGIN";
}

std::string TSaslClient::Step(const std::string& Challenge)
{
    const int step = FSteps++;
    if (FMechanism == "XOAUTH2")   // after a refusal the server waits for an empty answer
        return step == 0 ? Base64("user=" + FLogin + "\x01" "auth=Bearer " + FPassword + "\x01\x01") : "";
    if (FMechanism == "OAUTHBEARER")   // RFC 7628: a refusal is answered with a lone ^A
        return step == 0 ? Base64("n,a=" + FLogin + ",\x01" "auth=Bearer " + FPassword + "\x01\x01") : Base64("\x01");
    char* out = nullptr;
    // GSASL_NEEDS_MORE only means more challenges are expected, so it is no error.
    int rc = gsasl_step64(FSession, Challenge.c_str(), &out);
    std::string result = out ? out : "";
    gsasl_free(out);
    if (rc != GSASL_OK && rc != GSASL_NEEDS_MORE)
        throw ELoginError(std::string("The server's login answer is not valid: ") + gsasl_strerror(rc));
    return result;
}
