// Delivers one message with a 64 MiB random attachment to a local SMTP sink
// that discards what it receives: Quillpost, curl (-F MIME upload) and Python's
// smtplib with its email package, one after the other against the same sink.
// Prints each sender's time and peak resident memory, and the ratios.
//
//   bench_smtp                 run the comparison
//   bench_smtp send PORT FILE  (internal) one Quillpost send, timed from SendMail to the accepted "."
#include "BenchRun.h"
#include "BenchSend.h"
#include "SmtpSink.h"
#include "smtp/NMsmtp.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// 64 << 20 is 67,108,864 bytes.
constexpr int64_t AttachmentSize = 64 << 20;

// Run as python3 -c with the port and path as arguments; it times from building the message,
// including reading the whole file into memory, to the end of the SMTP session, and prints the
// seconds alone.
const char* PythonSender = R"(
import smtplib, sys, time
from email.message import EmailMessage
port, path = int(sys.argv[1]), sys.argv[2]
start = time.monotonic()
m = EmailMessage()
m['From'] = 'bench@localhost'
m['To'] = 'sink@localhost'
m['Subject'] = 'bench'
m.set_content('64 MiB attached.')
with open(path, 'rb') as f:
    m.add_attachment(f.read(), maintype='application', subtype='octet-stream', filename='random.bin')
with smtplib.SMTP('127.0.0.1', port) as s:
    s.send_message(m)
print(time.monotonic() - start)
)";

// The timer covers SendMail only, because the connection and the message fields are set up before
// it starts; the printed size adds the final header text, four more bytes and the body stream, all
// read after SendMail.
int SendOnce(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TNMSMTP smtp;
    SetUpForSink(smtp, argv[2]);
    smtp.Connect();
    FillBigMessage(smtp, argv[3]);
    auto start = std::chrono::steady_clock::now();
    smtp.SendMail();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t size = static_cast<int64_t>(smtp.FinalHeader.Text().size()) + 4 + smtp.BodyStream.Size();
    smtp.Disconnect();
    std::printf("%.4f %lld\n", seconds, static_cast<long long>(size));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "send")
        return SendOnce(argc, argv);

    char pattern[] = "/tmp/qp-bench-smtp-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string folder = pattern;
    const std::string file = folder + "/random.bin";
    // One file serves all three senders.
    WriteRandomFile(file, AttachmentSize);

    SmtpSink sink;
    const std::string port = std::to_string(sink.Port());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");

    // The sink's count is read right after Quillpost's run, since each later DATA overwrites it.
    RunResult qp = Run({self, "send", port, file});
    int64_t qpReceived = sink.LastMessageSize();
    // curl builds a MIME message from a text part and the base64-encoded file; it prints no time
    // of its own, so only its process time is reported.
    RunResult curl = Run({"curl", "-sS", "smtp://127.0.0.1:" + port, "--mail-from", "bench@localhost",
                          "--mail-rcpt", "sink@localhost", "-H", "Subject: bench",
                          "-F", "=64 MiB attached.;type=text/plain", "-F", "=@" + file + ";encoder=base64"});
    RunResult python = Run({"/usr/bin/python3", "-c", PythonSender, port, file});
    std::filesystem::remove_all(folder);

    double qpSeconds = FirstNumber(qp.Output);
    // The size is the number after the first space of the child's output, so "0.3120 88000000"
    // gives 88.0 MB; a failed run gives 0.
    double messageMB = qp.Ok ? std::strtod(qp.Output.substr(qp.Output.find(' ')).c_str(), nullptr) / 1e6 : 0;
    // For a 90 MB message the limit is 2.2 × 90 + 40 = 238 MB.
    double rssLimitMB = 2.2 * messageMB + 40;
    std::printf("attachment 64 MiB, Quillpost message %.1f MB (sink counted %.1f MB)\n", messageMB,
                static_cast<double>(qpReceived) / 1e6);
    std::printf("%-22s %10s %10s %12s\n", "sender", "send s", "process s", "peak RSS MB");
    std::printf("%-22s %10.3f %10.3f %12.1f%s\n", "Quillpost", qpSeconds, qp.WallSeconds, qp.PeakMB,
                qp.Ok ? "" : "  FAILED");
    std::printf("%-22s %10s %10.3f %12.1f%s\n", "curl -F", "-", curl.WallSeconds, curl.PeakMB,
                curl.Ok ? "" : "  FAILED");
    std::printf("%-22s %10.3f %10.3f %12.1f%s\n", "python smtplib+email", FirstNumber(python.Output),
                python.WallSeconds, python.PeakMB, python.Ok ? "" : "  FAILED");
    if (qpSeconds > 0) {
        // Curl's whole process time is divided by Quillpost's SendMail time alone.
        std::printf("ratio curl / Quillpost (process time / send time): %.1f\n", curl.WallSeconds / qpSeconds);
        std::printf("ratio python / Quillpost (send time): %.1f\n", FirstNumber(python.Output) / qpSeconds);
    }
    std::printf("goal: Quillpost <= 0.45 s: %s; peak RSS <= %.1f MB: %s\n", qpSeconds <= 0.45 ? "met" : "MISSED",
                rssLimitMB, qp.PeakMB <= rssLimitMB ? "met" : "MISSED");
    // The exit status reflects only whether all three senders succeeded, not whether the goals
    // were met.
    return qp.Ok && curl.Ok && python.Ok ? 0 : 1;
}
