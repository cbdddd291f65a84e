// The SMTP client component: the message record, the message writer and the
// plain SMTP dialogue (greeting, HELO, RSET, MAIL FROM, RCPT TO, DATA, ".", QUIT);
// beside it, when asked for, the EHLO dialogue with TLS, login and extensions.
#pragma once

#include "codec/NMExtstr.h"
#include "codec/NMUUE.h"
#include "rtl/StringList.h"
#include "rtl/Streams.h"
#include "SaslClient.h"
#include "SmtpExtensions.h"
#include "sock/Psock.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// secHelo is the plain HELO dialogue; the others speak EHLO: without TLS,
// after STARTTLS, or with TLS from the first byte.
enum TSecurity : uint8_t { secHelo, secNone, secStartTLS, secTLS };

enum TSubType : uint8_t { mtPlain = 0, mtEnriched = 1, mtSgml = 2, mtTabSeperated = 3, mtHtml = 4 };

using THeaderInComplete = std::function<void(bool& handled, int hiType)>;
using TRecipientNotFound = std::function<void(const std::string& Recipient)>;
using TMailListReturn = std::function<void(const std::string& MailAddress)>;
using TFileItem = std::function<void(const std::string& Filename)>;

// The message to send. Assigning one of the lists copies the lines; the owned
// list object stays the same.
class TPostMessage {
public:
    std::string FromName;
    std::string FromAddress;
    std::string Subject;
    std::string LocalProgram;   // the X-Mailer text
    std::string Date;
    std::string MessageID;      // written after Date, as given ("<id@domain>"), only when set
    std::string ReplyTo;
    TStringList Attachments;    // full path of each attached file
    TStringList ToAddress;
    TStringList ToCarbonCopy;
    TStringList ToBlindCarbonCopy;
    TStringList Body;           // one line per entry
};

// One whole reply: the code of its first line and every line as read, line ends kept.
struct TSmtpReply {
    int16_t Code = 0;
    std::vector<std::string> Lines;
};

class TNMSMTP : public TPowersock {
public:
    TNMSMTP();
    ~TNMSMTP() override;

    std::string Charset = "us-ascii";
    TNotifyEvent OnConnect;     // hides the socket's own connect event: fires after HELO
    TPostMessage PostMessage;
    TMemoryStream BodyStream;   // the message text after the header block
    TExStringList FinalHeader;  // the header lines, rebuilt by every SendMail
    bool Busy = false;
    std::string UserID;
    std::string Boundary;
    TSubType SubType = mtPlain;
    THeaderInComplete OnHeaderIncomplete;
    TNotifyEvent OnSendStart;
    TNotifyEvent OnSuccess;
    TNotifyEvent OnFailure;
    TFileItem OnEncodeStart;
    TFileItem OnEncodeEnd;
    TFileItem OnAttachmentNotFound;
    TRecipientNotFound OnRecipientNotFound;
    TMailListReturn OnMailListReturn;   // published, never fired
    THandlerEvent OnAuthenticationFailed;
    UUMethods EncodeType = uuMime;
    bool ClearParams = true;
    TSmtpReply Reply;   // the last reply read; LastReply is its last line, ReplyNumber its code

    // A reply longer than this in all (its lines, line ends included) ends the dialogue;
    // a single line is capped by ReadLn at 65536 bytes.
    static constexpr size_t MaxReplyBytes = 1 << 20;
    bool Accepts8Bit = false;   // the server takes 8-bit text (8BITMIME): such text goes as 8bit

    TSecurity Security = secHelo;
    std::string LoginName;       // empty: no login
    std::string Password;        // the token for XOAUTH2 and OAUTHBEARER
    std::string Mechanism;       // empty: the best one both sides have
    TCapabilities Capabilities;  // from the last EHLO reply

    void Connect() override;
    void Disconnect() override;
    void Abort() override;
    void SendMail();
    void ExtractAddress(const std::string& Text, std::string& Address) const;

protected:
    void ComposeMessage();
    void ComposeHeader();
    void WriteAttachmentPart(int Index);
    // Sends one command line and reads its whole reply; returns the reply's last line.
    std::string Exchange(const std::string& Command, bool SkipStrayLines = false);
    // Reads one whole reply, all its lines within the time limit, into Reply, LastReply
    // and ReplyNumber. With SkipStrayLines, lines before the reply that are no reply lines
    // (too long, or without a code) are passed over instead of ending the dialogue.
    void ReadReply(bool SkipStrayLines = false);
    // Given the line just read, reads on while it is a continuation line; Line ends as
    // the reply's last line.
    void ReadReplyContinuation(std::string& Line);
    void ClearMessageLists();

private:
    void EndSession(bool WithoutQuit);
    void Hello();
    void ExtendedHello();
    void Secure();   // the TLS handshake on the open connection
    bool Ehlo();
    void Login();
    std::string MailFromCommand(int64_t BodySize);
    void SendPipelined(const std::string& MailFrom);
    void Command(const std::string& Text, int RefusedFrom);
    bool CheckRecord();
    void CheckLineBreaks() const;
    void CheckAddresses() const;
    // Sends RCPT TO for each entry; counts the accepted ones and keeps the first refusal.
    void SendRecipients(const TStringList& List, int& Accepted, std::string& FirstRefusal);
    void RecipientReply(const std::string& Entry, int& Accepted, std::string& FirstRefusal);
    void CheckRecipientsAccepted(int Accepted, const std::string& FirstRefusal);
    // The next line of the reply being read, checked and kept in Reply.
    std::string ReadReplyLine(bool SkipStrayLines);
    void WriteHeaderBlock();
    std::string BodyText();
    void DrawBoundary(const std::string& Text);

    int64_t FAttachmentsStart = 0;   // offset in BodyStream of the first attachment part
    size_t FReplyBytes = 0;          // of the reply being read
    std::string FTextCharset;        // the text part's charset and transfer encoding,
    std::string FTextEncoding;       // chosen from the body (no encoding: empty)
    bool FHandshakeFailed = false;
};
