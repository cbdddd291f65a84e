// A server 50 ms away: one message to 10 recipients through a loopback relay
// that delays each direction by 25 ms, in front of a sink that offers
// PIPELINING. Quillpost's EHLO dialogue (with PIPELINING), its HELO dialogue,
// msmtp and curl, one after the other in one run; each time is the sender's
// whole process. Then the 64 MiB attachment straight to the sink, in plain
// text and over STARTTLS, each timed from Connect to Disconnect.
//
//   bench_latency                          run it all
//   bench_latency send PORT helo|ehlo      (internal) the 10-recipient message
//   bench_latency big PORT FILE none|starttls  (internal) the 64 MiB attachment
#include "BenchRun.h"
#include "BenchSend.h"
#include "SmtpSink.h"
#include "TestCertificates.h"
#include "smtp/NMsmtp.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto OneWayDelay = std::chrono::milliseconds(25);
constexpr int Recipients = 10;
constexpr int Rounds = 7;
constexpr int64_t AttachmentSize = 64 << 20;
// No session of this benchmark lasts longer; the relay gives up after it.
constexpr auto SessionLimit = std::chrono::seconds(60);

int Listen(int& Port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
        throw std::runtime_error("cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    Port = ntohs(address.sin_port);
    return fd;
}

int ConnectTo(int Port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(Port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("relay cannot reach the sink");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Forwards what arrives on From to To, each chunk OneWayDelay after it arrived.
// Returns when From's end arrived.
Clock::time_point Forward(int From, int To)
{
    struct Chunk {
        Clock::time_point Due;
        std::string Bytes;
    };
    std::deque<Chunk> queue;
    bool open = true;
    Clock::time_point end = Clock::now();
    const auto limit = Clock::now() + SessionLimit;
    std::vector<char> buffer(1 << 16);
    while ((open || !queue.empty()) && Clock::now() < limit) {
        int wait = -1;
        if (!queue.empty())
            wait = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().Due - Clock::now()).count()));
        pollfd p{From, static_cast<short>(open ? POLLIN : 0), 0};
        ::poll(&p, 1, wait < 0 ? 1000 : wait);
        if (open && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::recv(From, buffer.data(), buffer.size(), 0);
            if (n > 0)
                queue.push_back({Clock::now() + OneWayDelay, std::string(buffer.data(), static_cast<size_t>(n))});
            else {
                open = false;
                end = Clock::now();
            }
        }
        while (!queue.empty() && queue.front().Due <= Clock::now()) {
            (void)!::send(To, queue.front().Bytes.data(), queue.front().Bytes.size(), MSG_NOSIGNAL);
            queue.pop_front();
        }
    }
    ::shutdown(To, SHUT_WR);
    return end;
}

// Accepts one client at a time and joins it to a fresh connection to the sink.
// Times each dialogue as the relay sees it: from the client's connection to
// its close, without the start and end of the client's process.
class DelayRelay {
public:
    explicit DelayRelay(int SinkPort) : FSinkPort(SinkPort)
    {
        FListener = Listen(FPort);
        FThread = std::thread([this] { Serve(); });
    }
    ~DelayRelay()
    {
        ::shutdown(FListener, SHUT_RDWR);
        FThread.join();
        ::close(FListener);
    }
    int Port() const { return FPort; }
    // The duration of dialogue N (from 0) in seconds, once it has ended; 0 when
    // it does not end within a few seconds.
    double Dialogue(size_t N)
    {
        std::unique_lock lock(FLock);
        FEnded.wait_for(lock, std::chrono::seconds(5), [&] { return FDialogues.size() > N; });
        return FDialogues.size() > N ? FDialogues[N] : 0;
    }

private:
    void Serve()
    {
        for (;;) {
            int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const auto start = Clock::now();
            int server = ConnectTo(FSinkPort);
            Clock::time_point end;
            std::thread up([&] { end = Forward(client, server); });
            Forward(server, client);
            up.join();
            {
                std::lock_guard lock(FLock);
                FDialogues.push_back(std::chrono::duration<double>(end - start).count());
            }
            FEnded.notify_all();
            ::close(server);
            ::close(client);
        }
    }

    int FSinkPort;
    std::mutex FLock;
    std::condition_variable FEnded;
    std::vector<double> FDialogues;
    int FListener = -1;
    int FPort = 0;
    std::thread FThread;
};

void Address(TNMSMTP& Smtp)
{
    Smtp.PostMessage.FromAddress = "bench@localhost";
    for (int i = 1; i <= Recipients; ++i)
        Smtp.PostMessage.ToAddress.Add("rcpt" + std::to_string(i) + "@localhost");
    Smtp.PostMessage.Subject = "bench";
}

// Prints the seconds from Connect to the end of Disconnect.
int TimedSession(TNMSMTP& Smtp)
{
    auto start = Clock::now();
    Smtp.Connect();
    Smtp.SendMail();
    Smtp.Disconnect();
    std::printf("%.4f\n", std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

int SendTen(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TNMSMTP smtp;
    SetUpForSink(smtp, argv[2]);
    smtp.Security = std::string(argv[3]) == "ehlo" ? secNone : secHelo;
    Address(smtp);
    smtp.PostMessage.Body.Add("One message to ten recipients.");
    return TimedSession(smtp);
}

int SendBig(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TNMSMTP smtp;
    SetUpForSink(smtp, argv[2]);
    smtp.Security = std::string(argv[4]) == "starttls" ? secStartTLS : secNone;
    FillBigMessage(smtp, argv[3]);
    return TimedSession(smtp);
}

double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

// Prints the median dialogue and process times and every round's dialogue;
// returns the median dialogue.
double Report(const char* Name, const std::vector<RunResult>& Results, const std::vector<double>& Dialogues)
{
    std::vector<double> process;
    bool ok = true;
    for (const RunResult& r : Results) {
        process.push_back(r.WallSeconds);
        ok = ok && r.Ok;
    }
    const double dialogue = Median(Dialogues);
    std::printf("%-36s dialogue %4.0f ms  process %4.0f ms  (dialogues:", Name, dialogue * 1000,
                Median(process) * 1000);
    for (double d : Dialogues)
        std::printf(" %.0f", d * 1000);
    std::printf(")%s\n", ok ? "" : "  FAILED");
    return dialogue;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "send")
        return SendTen(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "big")
        return SendBig(argc, argv);

    char pattern[] = "/tmp/qp-bench-latency-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string folder = pattern;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    bool ok = true;

    // --- Ten recipients, 50 ms round trips. ---
    {
        SmtpSink sink;
        DelayRelay relay(sink.Port());
        const std::string port = std::to_string(relay.Port());
        std::vector<std::string> recipients;
        for (int i = 1; i <= Recipients; ++i)
            recipients.push_back("rcpt" + std::to_string(i) + "@localhost");
        const std::string message = folder + "/message.txt";
        std::ofstream(message) << "From: bench@localhost\r\nTo: rcpt1@localhost\r\nSubject: bench\r\n\r\n"
                                  "One message to ten recipients.\r\n";
        const std::string config = folder + "/msmtprc";
        std::ofstream(config) << "account default\nhost 127.0.0.1\nport " << port
                              << "\nfrom bench@localhost\nauth off\ntls off\n";
        std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);

        std::vector<std::string> msmtpArgs = {"msmtp", "-C", config, "--host=127.0.0.1", "--port=" + port,
                                              "--tls=off", "-f", "bench@localhost"};
        msmtpArgs.insert(msmtpArgs.end(), recipients.begin(), recipients.end());
        std::vector<std::string> curlArgs = {"curl", "-sS", "smtp://127.0.0.1:" + port, "--mail-from",
                                             "bench@localhost", "-T", message};
        for (const std::string& r : recipients) {
            curlArgs.push_back("--mail-rcpt");
            curlArgs.push_back(r);
        }
        // The senders take turns, round after round, so that a burst of load on
        // the machine falls on all of them; each one's median round counts.
        std::vector<RunResult> ehlo, helo, msmtp, curl;
        std::vector<double> ehloDialogue, heloDialogue, msmtpDialogue, curlDialogue;
        size_t dialogues = 0;
        auto run = [&](std::vector<RunResult>& Results, std::vector<double>& Dialogues, RunResult Result) {
            Results.push_back(Result);
            Dialogues.push_back(relay.Dialogue(dialogues++));
        };
        for (int round = 0; round < Rounds; ++round) {
            run(ehlo, ehloDialogue, Run({self, "send", port, "ehlo"}));
            run(helo, heloDialogue, Run({self, "send", port, "helo"}));
            run(msmtp, msmtpDialogue, Run(msmtpArgs, message));
            run(curl, curlDialogue, Run(curlArgs));
        }

        std::printf("one message to %d recipients, %lld ms each way, median of %d rounds:\n"
                    "the dialogue as the relay sees it (connection to close), and the whole process\n",
                    Recipients, static_cast<long long>(OneWayDelay.count()), Rounds);
        const double ehloMedian = Report("Quillpost EHLO dialogue, PIPELINING", ehlo, ehloDialogue);
        Report("Quillpost HELO dialogue", helo, heloDialogue);
        const double msmtpMedian = Report("msmtp", msmtp, msmtpDialogue);
        Report("curl", curl, curlDialogue);
        bool allOk = true;
        for (const auto* results : {&ehlo, &helo, &msmtp, &curl})
            for (const RunResult& r : *results)
                allOk = allOk && r.Ok;
        const bool met = allOk && ehloMedian > 0 && ehloMedian <= msmtpMedian;
        std::printf("goal: Quillpost's EHLO dialogue <= msmtp's: %s\n", met ? "met" : "MISSED");
        ok = ok && allOk;
    }

    // --- 64 MiB, plain text against STARTTLS. ---
    {
        TTestCertificates certs;
        TTrustedCa trust(certs);   // the children inherit SSL_CERT_FILE
        SmtpSink sink(certs.Loopback.CertFile, certs.Loopback.KeyFile);
        const std::string port = std::to_string(sink.Port());
        const std::string file = folder + "/random.bin";
        WriteRandomFile(file, AttachmentSize);
        RunResult plain = Run({self, "big", port, file, "none"});
        RunResult tls = Run({self, "big", port, file, "starttls"});
        const double plainSeconds = FirstNumber(plain.Output), tlsSeconds = FirstNumber(tls.Output);
        std::printf("64 MiB attachment, Connect to Disconnect\n");
        std::printf("%-34s %8.0f ms%s\n", "Quillpost plain text", plainSeconds * 1000, plain.Ok ? "" : "  FAILED");
        std::printf("%-34s %8.0f ms%s\n", "Quillpost STARTTLS", tlsSeconds * 1000, tls.Ok ? "" : "  FAILED");
        const bool met = plain.Ok && tls.Ok && tlsSeconds <= 2 * plainSeconds;
        std::printf("goal: STARTTLS <= 2 x plain text (%.2f): %s\n", plainSeconds > 0 ? tlsSeconds / plainSeconds : 0.0,
                    met ? "met" : "MISSED");
        ok = ok && plain.Ok && tls.Ok;
    }
    std::filesystem::remove_all(folder);
    return ok ? 0 : 1;
}
