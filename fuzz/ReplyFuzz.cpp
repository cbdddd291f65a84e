// libFuzzer target: server bytes, cut into arbitrary pieces, through the component's
// reply path. The first byte picks what the client does:
//   mode & 3 == 0  ReadLn and Transaction on the socket component; what they return, put
//                  together, is the server's bytes up to a line end, line by line;
//   otherwise      Connect, SendMail and Disconnect of the SMTP component (2 and 3 with an
//                  attachment); a send that reports success had a reply for every step, and
//                  the same component then sends a message through an accepting server.
// The server's bytes follow. 0xFF ends a piece, 0xFE C K stands for byte C repeated K*4096
// times (a long line costs few input bytes), 0xFD X is the byte X itself.
#include "FuzzPeer.h"
#include "FuzzSupport.h"
#include "smtp/NMsmtp.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TFuzzPeer* Peer = nullptr;
std::string AttachmentPath;

struct TServerBytes {
    std::vector<std::string> Pieces;
    std::string All;
};

TServerBytes Decode(const uint8_t* Data, size_t Size)
{
    TServerBytes out;
    std::string piece;
    for (size_t i = 0; i < Size; ++i) {
        if (Data[i] == 0xFF) {
            out.Pieces.push_back(piece);
            piece.clear();
        } else if (Data[i] == 0xFE && i + 2 < Size) {
            piece.append(size_t(Data[i + 2]) * 4096, static_cast<char>(Data[i + 1]));
            i += 2;
        } else if (Data[i] == 0xFD && i + 1 < Size) {
            piece += static_cast<char>(Data[++i]);
        } else {
            piece += static_cast<char>(Data[i]);
        }
    }
    out.Pieces.push_back(piece);
    for (const auto& p : out.Pieces)
        out.All += p;
    return out;
}

void ReadLines(uint8_t Mode, const TServerBytes& Server)
{
    TPowersock sock;
    sock.Host = "127.0.0.1";
    sock.Port = Peer->Port();
    sock.TimeOut = 5000;
    sock.Connect();
    std::string taken;
    bool closed = false;
    try {
        for (int call = 0; call < 20000; ++call) {
            // Bits 2 to 7 choose Transaction for the first six calls.
            const bool transaction = call < 6 && ((Mode >> (2 + call)) & 1) != 0;
            const std::string line = transaction ? sock.Transaction("NOOP") : sock.ReadLn();
            if (line.empty()) {
                closed = true;
                break;
            }
            Check(line.back() == '\n' && std::count(line.begin(), line.end(), '\n') == 1, "not one line", line);
            taken += line;
        }
    } catch (const Exception&) {
        // a line too long for the component, or the peer's reset
    }
    Check(!sock.TimedOut, "waited for the time limit although the server had closed");
    Check(Server.All.compare(0, taken.size(), taken) == 0, "lines are not the server's bytes");
    if (closed)
        Check(taken.size() == Server.All.rfind('\n') + 1, "lines lost before the close");
}

void FillMessage(TNMSMTP& Smtp, bool Attach)
{
    TPostMessage& m = Smtp.PostMessage;
    m.FromAddress = "from@example.org";
    m.FromName = "Fuzz";
    m.Subject = "replies";
    m.ToAddress.Clear();
    m.ToAddress.Add("to@example.org");
    m.ToCarbonCopy.Clear();
    m.ToCarbonCopy.Add("Cc <cc@example.org>");
    m.ToBlindCarbonCopy.Clear();
    m.ToBlindCarbonCopy.Add("bcc@example.org");
    m.Body.SetText("line one\r\n.\r\nlast\r\n");
    m.Attachments.Clear();
    if (Attach)
        m.Attachments.Add(AttachmentPath);
}

void Dialogue(uint8_t Mode, const TServerBytes& Server)
{
    TNMSMTP smtp;
    smtp.Host = "127.0.0.1";
    smtp.Port = Peer->Port();
    smtp.TimeOut = 5000;
    smtp.UserID = "fuzz";
    const bool attach = (Mode & 3) >= 2;
    FillMessage(smtp, attach);
    bool sent = false;
    try {
        smtp.Connect();
        smtp.SendMail();
        sent = true;
        smtp.Disconnect();
    } catch (const Exception&) {
        if (smtp.Connected) {
            try {
                smtp.Disconnect();
            } catch (const Exception&) {
                // the connection is closed all the same
            }
        }
    }
    Check(!smtp.TimedOut, "waited for the time limit although the server had closed");
    Peer->EndSession();
    if (sent) {
        // greeting, HELO, RSET, MAIL FROM, three RCPT TO, DATA, "."
        Check(std::count(Server.All.begin(), Server.All.end(), '\n') >= 9, "success without a reply to each step");
        Check(Peer->Received.find("\r\n.\r\n") != std::string::npos, "success before the message was sent", Peer->Received.substr(Peer->Received.size() > 200 ? Peer->Received.size() - 200 : 0));
    }

    // The same component goes on working.
    Peer->AcceptEverything();
    FillMessage(smtp, attach);
    try {
        smtp.Connect();
        smtp.SendMail();
        smtp.Disconnect();
    } catch (const Exception& e) {
        Fail("the component cannot send after the fuzzed session", e.Message);
    }
    Check(Peer->DataEnds == 1, "the next message was not sent");
    Peer->EndSession();
}

// Sockets open in the process; Qt opens other descriptors of its own when it first needs them.
int OpenSockets()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        count += !error && target.string().starts_with("socket:") ? 1 : 0;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    Peer = new TFuzzPeer;
    AttachmentPath = ScratchPath("attachment.bin");
    std::string bytes;
    for (int i = 0; i < 3000; ++i)
        bytes += static_cast<char>((i * 7919) >> 3);
    std::ofstream(AttachmentPath, std::ios::binary) << bytes;
    std::atexit([] { std::remove(AttachmentPath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0)
        return 0;
    const TServerBytes server = Decode(Data + 1, Size - 1);
    Peer->Script(server.Pieces);
    if ((Data[0] & 3) == 0)
        ReadLines(Data[0], server);
    else
        Dialogue(Data[0], server);
    Peer->EndSession();
    // Only the peer's listening socket is left: the component and both ends of the
    // connection are gone.
    Check(OpenSockets() == 1, "a socket was left open");
    return 0;
}
