/*
 * Runs child processes without a shell, timing each from just before spawning to after its exit,
 * and makes the fixed pseudo-random attachment the benchmarks send.
 */
#include "BenchRun.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Args is taken by value so its strings give posix_spawnp writable pointers; only standard output
// is captured, and standard error stays the parent's.
RunResult Run(std::vector<std::string> Args, const std::string& StdinFile)
{
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (!StdinFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, StdinFile.c_str(), O_RDONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : Args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    RunResult result;
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        result.Output = "cannot start " + Args[0];
        return result;
    }
    // The parent has already closed its write end, so reading ends once the child's copy closes;
    // draining before wait4 keeps the child from blocking on a full pipe.
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        result.Output.append(chunk, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux reports ru_maxrss in KiB.
    result.PeakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    result.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

double FirstNumber(const std::string& Text)
{
    // strtod stops at the first non-numeric character: "0.3120 88000000" gives 0.312, and text
    // without a leading number gives 0.
    return Text.empty() ? 0 : std::strtod(Text.c_str(), nullptr);
}

void WriteRandomFile(const std::string& Path, int64_t Size)
{
    FILE* f = std::fopen(Path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + Path);
    std::vector<uint64_t> block(1 << 17);   // 1 MiB
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // Whole 1 MiB blocks are written, so a Size that is not a multiple of 1 MiB is rounded up; the
    // fixed seed writes identical files on every run.
    for (int64_t written = 0; written < Size; written += 1 << 20) {
        for (uint64_t& v : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            v = state;
        }
        std::fwrite(block.data(), 1, 1 << 20, f);
    }
    std::fclose(f);
}
