/*
 * Sets up the client side of the tests. Aim points a TNMSMTP component at the loopback server, and
 * FillMessage writes the standard message. TEventRecord hooks every event of the component and
 * appends its name to Events in the order the events fire.
 */
#include "SmtpSession.h"

void Aim(TNMSMTP& Smtp, uint16_t Port, int32_t TimeOut, const std::string& UserID)
{
    Smtp.Host = "127.0.0.1";
    Smtp.Port = Port;
    Smtp.TimeOut = TimeOut;
    Smtp.UserID = UserID;
}

void FillMessage(TPostMessage& Message)
{
    Message.FromAddress = "me@here";
    Message.ToAddress.Add("you@there");
    Message.Subject = "Hi";
    Message.Body.Add("hello");
}

void TEventRecord::Watch(TNMSMTP& Smtp)
{
    // Each handler captures this, so the record must outlive the component's events.
    auto note = [this](std::string Event) { Events.push_back(std::move(Event)); };
    Smtp.OnConnect = [note](TObject*) { note("Connect"); };
    Smtp.OnSendStart = [note](TObject*) { note("SendStart"); };
    Smtp.OnSuccess = [note](TObject*) { note("Success"); };
    Smtp.OnFailure = [note](TObject*) { note("Failure"); };
    Smtp.OnEncodeStart = [note](const std::string& File) { note("EncodeStart " + File); };
    Smtp.OnEncodeEnd = [note](const std::string& File) { note("EncodeEnd " + File); };
    Smtp.OnAttachmentNotFound = [note](const std::string& File) { note("AttachmentNotFound " + File); };
    Smtp.OnRecipientNotFound = [note](const std::string& Entry) { note("RecipientNotFound " + Entry); };
    Smtp.OnMailListReturn = [note](const std::string& Address) { note("MailListReturn " + Address); };
    // A PacketSent is added only when the previous entry is not PacketSent: Connect, PacketSent,
    // PacketSent, Success is recorded as Connect, PacketSent, Success.
    Smtp.OnPacketSent = [this](TObject*) {
        if (Events.empty() || Events.back() != "PacketSent")
            Events.push_back("PacketSent");
    };
}
