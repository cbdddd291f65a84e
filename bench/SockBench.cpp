// SendStream of 256 MiB to a loopback peer that discards (goal: at least 1 GB/s), the same
// through TLS (for comparison; the peer decrypts on the same machine), and the process CPU
// time while ReadLn waits 2 s for a reply (goal: under 5% of the wall time).
#include "sock/Psock.h"

#include "ScriptedPeer.h"
#include "TestCertificates.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <sys/resource.h>

namespace {

// The socket must be connected this way before the first ReadLn or Writeln; the 10000 ms time-out
// is far above the 2 s pause the peer scripts.
void Connect(TPowersock& Sock, const TScriptedPeer& Peer)
{
    Sock.Host = "127.0.0.1";
    Sock.Port = Peer.Port();
    Sock.TimeOut = 10000;
    Sock.Connect();
}

double ProcessCpuSeconds()
{
    // RUSAGE_SELF sums user and system time over the whole process, so CPU used by any thread
    // during the wait counts, not only the caller's.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // For example, tv_sec 1 and tv_usec 500000 give 1.5 seconds.
    auto seconds = [](const timeval& T) { return double(T.tv_sec) + double(T.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void SendStream256MiB(benchmark::State& State, bool Tls)
{
    // 256 << 20 is 268435456 bytes.
    constexpr int64_t size = int64_t(256) << 20;
    const TTestCertificates certs;
    const TTrustedCa trust(certs);
    TScriptedPeer peer;
    // The peer greets, reads one line and then starts TLS before it discards; the client's ReadLn,
    // Writeln("STARTTLS") and StartTLS below must keep that order.
    if (Tls)
        peer.Send("220 ready\r\n").ExpectLine().StartTls(certs.Loopback);
    peer.Discard();
    TPowersock sock;
    Connect(sock, peer);
    if (Tls) {
        sock.ReadLn();
        sock.Writeln("STARTTLS");
        sock.StartTLS();
    }
    TMemoryStream stream;
    stream.SetSize(size);
    std::memset(stream.Memory(), 'x', size_t(size));
    // WaitForDiscarded is given a running total, so after the third iteration it waits for
    // 805306368 bytes.
    uint64_t expected = 0;
    for (auto _ : State) {
        sock.SendStream(stream);
        expected += uint64_t(size);
        // Count the time until the peer has taken every byte.
        if (!peer.WaitForDiscarded(expected, 60000))
            State.SkipWithError("the peer did not receive everything");
    }
    // Five iterations give 5 × 268435456 = 1342177280 bytes.
    State.SetBytesProcessed(State.iterations() * size);
}

void BM_SendStream256MiB(benchmark::State& State)
{
    SendStream256MiB(State, false);
}
BENCHMARK(BM_SendStream256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SendStream256MiBOverTls(benchmark::State& State)
{
    SendStream256MiB(State, true);
}
BENCHMARK(BM_SendStream256MiBOverTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReadLnWaits2s(benchmark::State& State)
{
    constexpr int rounds = 3;
    TScriptedPeer peer;
    // One scripted reply per iteration: rounds must be at least the three iterations registered
    // below, or a ReadLn would get no reply.
    for (int round = 0; round < rounds; ++round)
        peer.ExpectLine().Pause(2000).Send("250 OK\r\n");
    TPowersock sock;
    Connect(sock, peer);
    double cpu = 0, wall = 0;
    for (auto _ : State) {
        sock.Writeln("NOOP");
        // Only the ReadLn call is timed; the Writeln before it is outside both measurements.
        const double cpuBefore = ProcessCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        const std::string reply = sock.ReadLn();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        cpu += ProcessCpuSeconds() - cpuBefore;
        if (reply != "250 OK\r\n")
            State.SkipWithError("unexpected reply");
    }
    State.counters["wall_s"] = wall;
    State.counters["process_cpu_s"] = cpu;
    // For example, 0.03 s of CPU over 6 s of wall time gives 0.5 percent.
    State.counters["cpu_percent_of_wall"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_ReadLnWaits2s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
