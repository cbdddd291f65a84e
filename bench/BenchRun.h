// Helpers shared by the benchmarks: child processes with their wall time and
// peak memory, and the random attachment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RunResult {
    double WallSeconds = 0;
    double PeakMB = 0;
    std::string Output;
    bool Ok = false;
};

// Runs Args (found on PATH), its standard input from StdinFile when given.
RunResult Run(std::vector<std::string> Args, const std::string& StdinFile = {});

double FirstNumber(const std::string& Text);

// Size bytes of fast pseudo-random data (a whole number of MiB).
void WriteRandomFile(const std::string& Path, int64_t Size);
