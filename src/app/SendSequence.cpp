#include "SendSequence.h"

#include "Accounts.h"
#include "Outgoing.h"

void SetComponentDefaults(TNMSMTP& Smtp)
{
    Smtp.Host = "null";
    Smtp.Port = 25;
    Smtp.TimeOut = 20000;
    Smtp.ReportLevel = 0;
    Smtp.PostMessage.LocalProgram = "Pellicork's Quillpost";
    Smtp.EncodeType = uuMime;
    Smtp.ClearParams = true;
    Smtp.SubType = mtPlain;
    Smtp.Charset = "us-ascii";
}

namespace {

void AssignLines(TStringList& List, const std::vector<std::string>& Lines)
{
    List.Clear();
    for (const auto& line : Lines)
        List.Add(line);
}

// Puts the host back as written once the connect is over, unless it was changed meanwhile
// (a new account chosen during the connect): that one is kept.
class TWrittenHost {
public:
    TWrittenHost(TNMSMTP& Smtp, std::string Name) : FSmtp(Smtp), FWritten(Smtp.Host), FName(std::move(Name))
    {
        FSmtp.Host = FName;
    }
    ~TWrittenHost()
    {
        if (FSmtp.Host == FName)
            FSmtp.Host = FWritten;
    }
    TWrittenHost(const TWrittenHost&) = delete;
    TWrittenHost& operator=(const TWrittenHost&) = delete;

private:
    TNMSMTP& FSmtp;
    std::string FWritten;
    std::string FName;
};

// Closes what a failed send left open.
void CloseAfterFailure(TNMSMTP& Smtp)
{
    if (!Smtp.Connected)
        return;
    try {
        Smtp.Disconnect();
    } catch (const std::exception&) {
        // The failure that ended the send is the one the user needs to see.
    }
}

} // namespace

void TSendSequence::Run(TNMSMTP& Smtp) const
{
    try {
        Connect(Smtp);
        Fill(Smtp);
        Smtp.SendMail();
        Smtp.Disconnect();
    } catch (const EAbortError&) {
        // Stopped by the user (not by the time limit): no QUIT, which would wait on that
        // server once more.
        if (Smtp.TimedOut)
            CloseAfterFailure(Smtp);
        else if (Smtp.Connected)
            Smtp.TPowersock::Disconnect();
        throw;
    } catch (...) {
        CloseAfterFailure(Smtp);
        throw;
    }
}

// A refused login closes the session; with a new password the sequence connects again.
void TSendSequence::Connect(TNMSMTP& Smtp) const
{
    const bool asks = AskPassword && !Smtp.LoginName.empty();
    if (asks)
        Smtp.Password = Password(nullptr);
    for (;;) {
        try {
            ConnectToHost(Smtp);
            return;
        } catch (const ELoginError& refused) {
            if (!asks)
                throw;
            Smtp.Password = Password(&refused);
        }
    }
}

void TSendSequence::ConnectToHost(TNMSMTP& Smtp) const
{
    std::string name;
    SplitHost(Smtp.Host, name, Smtp.Port, DefaultPort(Smtp.Security));
    if (Port)
        Smtp.Port = *Port;
    TWrittenHost written(Smtp, name);
    Smtp.Connect();
}

std::string TSendSequence::Password(const ELoginError* Refused) const
{
    std::optional<std::string> given = AskPassword(Refused);
    if (!given)
        throw ESendCanceled();
    return *given;
}

void TSendSequence::Fill(TNMSMTP& Smtp) const
{
    const TMessageFields message = Fields();
    TPostMessage& post = Smtp.PostMessage;
    AssignLines(post.ToAddress, message.To);
    AssignLines(post.ToCarbonCopy, message.Cc);
    AssignLines(post.ToBlindCarbonCopy, message.Bcc);
    post.Body.SetText(message.Body);
    AssignLines(post.Attachments, message.Attachments);
    post.Subject = message.Subject;
    SplitRecipientEntries(post);
    StampMessage(post, message.Date);
}
