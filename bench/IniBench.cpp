// Reading an account's four keys from a profile of N MiB of blank lines followed by the
// account's section, as a hand-edited file can be. The time grows with the size, no faster.
#include "rtl/IniFile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void ReadAccountKeys(benchmark::State& state)
{
    const std::string path = "/tmp/qp-inibench-" + std::to_string(::getpid()) + ".ini";
    const int64_t bytes = state.range(0) << 20;
    {
        std::ofstream file(path, std::ios::binary);
        file << std::string(static_cast<size_t>(bytes), '\n') << "[account1]\r\nname=Ann\r\nuserid=ann\r\n";
    }
    TIniFile ini(path);
    for (auto _ : state) {
        for (const char* key : {"name", "userid", "mailserver", "replyto"})
            benchmark::DoNotOptimize(ini.ReadString("account1", key, "none"));
    }
    std::remove(path.c_str());
    state.SetComplexityN(bytes);
    state.SetBytesProcessed(state.iterations() * bytes * 4);
}

}  // namespace

BENCHMARK(ReadAccountKeys)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
