// Soak: 1,000 messages with small attachments through one SMTP component to aiosmtpd,
// connecting and disconnecting for each as the window does. Reports messages per second,
// whether every message was stored intact, and the open descriptors and resident memory
// after a warm-up and at the end; fails when a message is missing or damaged, or when
// descriptors or memory grew.
//
//   bench_soak [MESSAGES]
#include "AiosmtpdServer.h"
#include "smtp/NMsmtp.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Descriptors and memory are first measured just before message WarmUp + 1, so anything the first
// 100 messages leave behind does not count as growth.
constexpr int WarmUp = 100;
constexpr long AllowedGrowthKiB = 2048;   // allocator noise, not a leak of ~1 KiB per message

// The iterator holds a descriptor of its own while it runs, so each count includes one extra,
// equally in both measurements.
int OpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The second field of statm is resident pages; with 4096-byte pages, 3000 pages give 12000 KiB.
long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The bytes are fixed for each index, and sizes grow by 97 bytes per index, so indexes 0 to 7 give
// 512 to 1191 bytes; each byte is the top byte of a linear congruential state, so any value, zero
// included, can occur.
std::string Attachment(int Index)
{
    std::string bytes(512 + 97 * (Index % 23), '\0');
    uint32_t state = static_cast<uint32_t>(Index) * 2654435761u + 1u;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    // std::stoi throws on an argument that is not a number.
    const int messages = argc > 1 ? std::stoi(argv[1]) : 1000;
    AiosmtpdServer server;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("qp-soak-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Message n attaches part n % 8, and the bytes are kept to check what the server decoded.
    constexpr int files = 8;
    std::vector<std::string> bytes;
    for (int i = 0; i < files; ++i) {
        bytes.push_back(Attachment(i));
        std::ofstream(folder / ("part" + std::to_string(i) + ".bin"), std::ios::binary) << bytes.back();
    }

    // One component serves every message, connecting and disconnecting around each, which is what
    // the descriptor and memory checks exercise.
    TNMSMTP smtp;
    smtp.Host = "127.0.0.1";
    smtp.Port = server.Port();
    smtp.TimeOut = 10000;
    smtp.UserID = "soak";
    int descriptorsBefore = 0;
    long residentBefore = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= messages; ++n) {
        if (n == WarmUp + 1) {
            descriptorsBefore = OpenDescriptors();
            residentBefore = ResidentKiB();
        }
        try {
            smtp.Connect();
            smtp.PostMessage.FromAddress = "soak@example.org";
            smtp.PostMessage.FromName = "Soak";
            smtp.PostMessage.ToAddress.Add("to@example.org");
            smtp.PostMessage.Subject = "soak " + std::to_string(n);
            // The line that starts with a dot must come back unchanged, as the check below
            // requires.
            smtp.PostMessage.Body.SetText("message " + std::to_string(n) + "\r\n.leading dot\r\n");
            smtp.PostMessage.Attachments.Add((folder / ("part" + std::to_string(n % files) + ".bin")).string());
            smtp.SendMail();
            smtp.Disconnect();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "message %d failed: %s\n", n, e.what());
            std::filesystem::remove_all(folder);
            return 1;
        }
    }
    // The rate covers all messages, the warm-up included.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int descriptorsAfter = OpenDescriptors();
    const long residentAfter = ResidentKiB();

    int intact = 0;
    // Stored message n is checked against what message n sent; the bound on Count() avoids asking
    // for messages that were never stored.
    for (int n = 1; n <= messages && n <= server.Count(); ++n) {
        const AiosmtpdServer::Stored stored = server.Message(n);
        const bool ok = stored.Message.find("Subject: soak " + std::to_string(n) + "\r\n") != std::string::npos
            && stored.Message.find("\r\nmessage " + std::to_string(n) + "\r\n.leading dot\r\n") != std::string::npos
            && server.DecodedPart(n, 1, "mime") == bytes[static_cast<size_t>(n % files)];
        intact += ok ? 1 : 0;
    }
    std::filesystem::remove_all(folder);
    std::printf("%d messages in %.2f s: %.0f messages/s\n", messages, seconds, messages / seconds);
    std::printf("stored %d, intact %d\n", server.Count(), intact);
    std::printf("descriptors after %d messages: %d, at the end: %d\n", WarmUp, descriptorsBefore, descriptorsAfter);
    std::printf("resident memory after %d messages: %ld KiB, at the end: %ld KiB\n", WarmUp, residentBefore, residentAfter);
    // With WarmUp or fewer messages the baseline is never taken and stays 0, so growth is not
    // judged.
    const bool grew = messages > WarmUp
        && (descriptorsAfter > descriptorsBefore || residentAfter - residentBefore > AllowedGrowthKiB);
    // A growth failure is reported even when messages are also missing.
    if (server.Count() != messages || intact != messages || grew) {
        std::printf("FAILED: %s\n", grew ? "descriptors or memory grew" : "messages missing or damaged");
        return 1;
    }
    return 0;
}
