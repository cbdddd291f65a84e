// A server that misbehaves at every step of the dialogue: each fault ends the send
// with the right outcome within the time limit, leaks no descriptor, keeps memory
// bounded, and leaves the component able to connect and send again.
#include "ScriptedPeer.h"

#include "rtl/Exceptions.h"
#include "smtp/NMsmtp.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The component's TimeOut, in milliseconds. The rows that can only end by running out
// of time use the short one; every other session keeps the long one, so that a slow
// moment of a loaded machine is not taken for a fault.
constexpr int TimeLimit = 300;
constexpr int WaitLimit = 100;

// The steps of a session at which the server can misbehave. The reply steps answer a
// command; the two body steps come while the message text is uploading.
enum TStep { Greeting, Helo, Rset, Mail, Rcpt1, Rcpt2, Data, HeaderBlock, MidBody, EndOfData, Quit, StepCount };

const char* const StepNames[StepCount] = {"greeting", "HELO", "RSET", "MAIL FROM", "first RCPT TO",
                                          "second RCPT TO", "DATA", "header block", "middle of the body", ".",
                                          "QUIT"};

bool IsBodyStep(TStep Step)
{
    return Step == HeaderBlock || Step == MidBody;
}

// The message: two recipients and a body of 4000 lines (about 260 KB), large enough
// that the middle of its upload is a moment of its own.
const std::string BodyLine(62, 'b');
constexpr int BodyLines = 4000;
constexpr size_t BodyBytes = BodyLines * (62 + 2);

void FillMessage(TNMSMTP& Smtp)
{
    Smtp.PostMessage = TPostMessage();
    Smtp.PostMessage.FromAddress = "me@here";
    Smtp.PostMessage.ToAddress.Add("one@there");
    Smtp.PostMessage.ToAddress.Add("two@there");
    Smtp.PostMessage.Subject = "Matrix";
    for (int i = 0; i < BodyLines; ++i)
        Smtp.PostMessage.Body.Add(BodyLine);
}

// What a well-behaved server waits for at each step, and its reply ("" at the body steps).
void ExpectStep(TScriptedPeer& Peer, TStep Step)
{
    switch (Step) {
    case Greeting: break;
    case HeaderBlock: Peer.ExpectUntil("\r\n\r\n"); break;
    case MidBody: Peer.ExpectBytes(BodyBytes / 2); break;
    case EndOfData: Peer.ExpectUntil("\r\n.\r\n"); break;
    default: Peer.ExpectLine(); break;
    }
}

std::string ReplyOf(TStep Step)
{
    switch (Step) {
    case Greeting: return "220 ready\r\n";
    case Helo: return "250 hello\r\n";
    case Rset: return "250 reset\r\n";
    case Mail: return "250 sender ok\r\n";
    case Rcpt1:
    case Rcpt2: return "250 recipient ok\r\n";
    case Data: return "354 go ahead\r\n";
    case EndOfData: return "250 queued\r\n";
    case Quit: return "221 bye\r\n";
    default: return "";
    }
}

// The rest of a well-behaved session from Step on.
void Behave(TScriptedPeer& Peer, int From)
{
    for (int step = From; step < StepCount; ++step) {
        ExpectStep(Peer, TStep(step));
        Peer.Send(ReplyOf(TStep(step)));
    }
    Peer.Close();
}

// Socket texts of a connection the server ended: which one the client meets depends
// on whether it was sending or reading when the close or reset arrived.
const std::vector<std::string> EndedTexts = {"Connection closed by the server", "10054:Connection reset by peer",
                                             "10057:Socket is not connected", "10053:Software caused connection abort"};
const std::string ReadTimedOut = "Socket readln aborted";
const std::string LineTooLong = "The server sent a line longer than 65536 bytes";
const std::string SendStalled =
    "Socket send timed out: the server took no data for " + std::to_string(WaitLimit) + " ms";

struct TOutcome {
    bool Accepted;                       // the server took the message (OnSuccess fired)
    std::vector<std::string> Failures;   // the texts the session may fail with; empty: no failure
    // Without a failure: the last reply read, QUIT's own when every reply was read in step.
    std::string LastReply = "221 bye\r\n";
};

// One way to misbehave: what the server does in place of its reply at a reply step, or
// at a moment of the upload at a body step (nothing: the fault does not apply there),
// and what the session then ends with.
struct TFault {
    const char* Name;
    std::function<void(TScriptedPeer&, TStep)> AtReply;
    std::function<void(TScriptedPeer&, TStep)> AtBody;
    TOutcome Outcome;
};

std::string ContinuedReply(TStep Step, int Lines)
{
    const std::string code = ReplyOf(Step).substr(0, 3);
    std::string reply;
    reply.reserve(size_t(Lines) * 20);
    for (int i = 0; i < Lines; ++i)
        reply += code + "-line " + std::to_string(i) + "\r\n";
    return reply + ReplyOf(Step);
}

const std::string MegabyteLine = std::string(1 << 20, 'x') + "\r\n";

const TFault Faults[] = {
    {"closes", [](TScriptedPeer& p, TStep) { p.Close(); }, [](TScriptedPeer& p, TStep) { p.Close(); },
     {false, EndedTexts}},
    {"resets", [](TScriptedPeer& p, TStep) { p.Reset(); }, [](TScriptedPeer& p, TStep) { p.Reset(); },
     {false, EndedTexts}},
    // At a reply step the server reads on and answers nothing; during the upload it
    // stops reading, so the send or the wait for the end-of-data reply runs out of time.
    {"goes silent", [](TScriptedPeer&, TStep) {}, [](TScriptedPeer& p, TStep) { p.Pause(20000); },
     {false, {ReadTimedOut, SendStalled}}},
    {"sends bytes without a line end", [](TScriptedPeer& p, TStep s) { p.Send(ReplyOf(s).substr(0, 6)); }, nullptr,
     {false, {ReadTimedOut}}},
    {"sends a 1 MB line", [](TScriptedPeer& p, TStep) { p.Send(MegabyteLine); }, nullptr, {false, {LineTooLong}}},
    {"sends 10,000 continuation lines",
     [](TScriptedPeer& p, TStep s) {
         p.Send(ContinuedReply(s, 10000));
         Behave(p, s + 1);
     },
     nullptr, {true, {}}},
    {"sends a valid reply one byte per segment",
     [](TScriptedPeer& p, TStep s) {
         for (const char c : ReplyOf(s))
             p.Send(std::string(1, c)).Pause(2);
         Behave(p, s + 1);
     },
     nullptr, {true, {}}},
    {"sends an unasked 1 MB line while the body uploads", nullptr,
     [](TScriptedPeer& p, TStep s) {
         p.Send(MegabyteLine);
         Behave(p, s + 1);
     },
     {true, {}}},
    {"sends unasked text while the body uploads", nullptr,
     [](TScriptedPeer& p, TStep s) {
         p.Send("* server notice: disk at 80%\r\n");
         Behave(p, s + 1);
     },
     {true, {}}},
};

// What the row must end with. The end-of-data step passes over lines that are no reply
// (they came unasked during the upload), so there a 1 MB line leaves it waiting for the
// reply until the time limit. At QUIT the message was accepted already: only the
// closing can fail.
TOutcome Expected(const TFault& Fault, TStep Step)
{
    TOutcome outcome = Fault.Outcome;
    // A peer that ends the connection at once may do so before the client saw it open.
    if (Step == Greeting && outcome.Failures == EndedTexts)
        outcome.Failures.push_back("Connection Failed");
    if (Step == EndOfData && outcome.Failures == std::vector<std::string>{LineTooLong})
        outcome.Failures = {ReadTimedOut};
    if (Step == Quit) {
        outcome.Accepted = true;
        // A close after QUIT is the answer QUIT asks for.
        if (std::string(Fault.Name) == "closes") {
            outcome.Failures.clear();
            outcome.LastReply = "";
        }
    }
    return outcome;
}

bool EndsByTimeLimit(const TOutcome& Outcome)
{
    return !Outcome.Failures.empty() && std::all_of(Outcome.Failures.begin(), Outcome.Failures.end(), [](auto& f) {
        return f == ReadTimedOut || f == SendStalled;
    });
}

int OpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

long PeakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct TSession {
    bool Accepted = false;
    std::string Failure;   // the first failure, empty when none
    std::string LastReply;
    milliseconds Elapsed{};
};

// Connect, send and disconnect; a send that failed on an open session is closed too.
TSession RunSession(TNMSMTP& Smtp, uint16_t Port)
{
    TSession session;
    Smtp.Port = Port;
    FillMessage(Smtp);
    Smtp.OnSuccess = [&](TObject*) { session.Accepted = true; };
    const auto start = steady_clock::now();
    try {
        Smtp.Connect();
        Smtp.SendMail();
        Smtp.Disconnect();
        session.LastReply = Smtp.LastReply;
    } catch (const Exception& e) {
        session.Failure = e.Message;
        if (Smtp.Connected) {
            try {
                Smtp.Disconnect();
            } catch (const Exception&) {
                // The row is decided by the first failure; this one only closes the socket.
            }
        }
    }
    session.Elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    Smtp.OnSuccess = nullptr;
    return session;
}

TEST(FaultMatrix, EveryFaultAtEveryStep)
{
    TNMSMTP smtp;   // one component for the whole matrix
    smtp.Host = "127.0.0.1";
    smtp.UserID = "tester";
    const long peakBefore = PeakResidentKiB();
    int rows = 0;
    for (const TFault& fault : Faults) {
        for (int s = 0; s < StepCount; ++s) {
            const TStep step = TStep(s);
            const auto& act = IsBodyStep(step) ? fault.AtBody : fault.AtReply;
            if (!act)
                continue;
            ++rows;
            SCOPED_TRACE(std::string("server ") + fault.Name + " at " + StepNames[s]);
            const TOutcome expected = Expected(fault, step);
            const int descriptors = OpenDescriptors();
            {
                TScriptedPeer peer;
                for (int before = 0; before < s; ++before) {
                    ExpectStep(peer, TStep(before));
                    peer.Send(ReplyOf(TStep(before)));
                }
                ExpectStep(peer, step);
                act(peer, step);
                const int limit = EndsByTimeLimit(expected) ? WaitLimit : TimeLimit;
                smtp.TimeOut = limit;
                const TSession session = RunSession(smtp, peer.Port());
                EXPECT_EQ(session.Accepted, expected.Accepted);
                if (expected.Failures.empty()) {
                    EXPECT_EQ(session.Failure, "");
                    EXPECT_EQ(session.LastReply, expected.LastReply) << "every reply read in step";
                } else {
                    EXPECT_NE(std::find(expected.Failures.begin(), expected.Failures.end(), session.Failure),
                              expected.Failures.end())
                        << "failed with \"" << session.Failure << "\"";
                }
                // At most two waits run out: the step's own and the QUIT that closes.
                EXPECT_LT(session.Elapsed, milliseconds(2 * limit + 1500));
                EXPECT_FALSE(smtp.Connected);
            }
            {
                TScriptedPeer good;
                Behave(good, 0);
                smtp.TimeOut = TimeLimit;
                const TSession again = RunSession(smtp, good.Port());
                EXPECT_TRUE(again.Accepted) << "the same component sends again";
                EXPECT_EQ(again.Failure, "");
                EXPECT_EQ(again.LastReply, "221 bye\r\n");
            }
            EXPECT_EQ(OpenDescriptors(), descriptors) << "no descriptor leaked";
        }
    }
    const long growth = PeakResidentKiB() - peakBefore;
    std::cout << "[ matrix   ] " << rows << " rows, peak resident memory grew by " << growth << " KiB\n";
#if !defined(__SANITIZE_ADDRESS__)
    // 146 sessions of 260 KB messages, 1 MB lines and 10,000-line replies are read
    // through, not held (about 4 MiB on this machine). The address sanitizer keeps freed
    // memory in quarantine, so it is measured only without it.
    EXPECT_LT(growth, 16 * 1024);
#endif
}

}  // namespace
