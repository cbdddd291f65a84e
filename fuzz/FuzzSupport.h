// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

// Stops the run with a message: libFuzzer keeps the input that got here.
[[noreturn]] inline void Fail(const char* What, std::string_view Detail = {})
{
    std::fprintf(stderr, "fuzz check failed: %s [%.*s]\n", What, static_cast<int>(Detail.size() > 400 ? 400 : Detail.size()),
                 Detail.data());
    std::abort();
}

inline void Check(bool Holds, const char* What, std::string_view Detail = {})
{
    if (!Holds)
        Fail(What, Detail);
}

// A scratch file path of this process on a memory file system when there is one, so that
// the writes the code under test syncs cost nothing.
inline std::string ScratchPath(const std::string& Name)
{
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/qp-fuzz-" + std::to_string(::getpid()) + "-" + Name;
}
