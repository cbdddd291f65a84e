// The one send sequence of the compose window and quillpost-send: connect to the account's
// host, fill the message from plain fields, send it and disconnect. The component's
// design-time defaults live here too, so both callers start from the same component.
#pragma once

#include "rtl/Exceptions.h"
#include "smtp/NMsmtp.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The message as the user gave it: the window's controls or quillpost-send's options.
struct TMessageFields {
    std::vector<std::string> To, Cc, Bcc;   // entries; one may name several addresses
    std::string Subject;
    std::string Body;
    std::vector<std::string> Attachments;   // full paths
    std::string Date;                       // empty: the time of sending
};

// The user gave no password when one was asked for: the send ends without a failure to show.
class ESendCanceled : public Exception {
public:
    ESendCanceled() : Exception("Canceled") {}
};

// The component as it is first set up: no host yet, port 25, a 20 s time limit, no status
// texts, MIME attachments, plain us-ascii text, its own X-Mailer name.
void SetComponentDefaults(TNMSMTP& Smtp);

class TSendSequence {
public:
    // Reads the message once connected: the window's fields may change during the connect.
    std::function<TMessageFields()> Fields;

    // A port that wins over the one written in the host (quillpost-send's --port).
    std::optional<int> Port;

    // The password step. When the account logs in (LoginName is set) and this is given, it
    // is asked for the password before the connect, with Refused null, and again after the
    // server refused the login, with the refusal. No answer ends the send (ESendCanceled);
    // a caller that cannot ask again throws, for instance the refusal itself.
    std::function<std::optional<std::string>(const ELoginError* Refused)> AskPassword;

    // Connect, fill, send, disconnect. The host in Smtp stays as written ("name:port"); only
    // the connection uses its parts. On a failure an open connection is closed and the
    // failure of the send is the one raised.
    void Run(TNMSMTP& Smtp) const;

private:
    void Connect(TNMSMTP& Smtp) const;
    void ConnectToHost(TNMSMTP& Smtp) const;
    std::string Password(const ELoginError* Refused) const;
    void Fill(TNMSMTP& Smtp) const;
};
