#pragma once
// The process's own figures as the benchmarks report them.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <malloc.h>

namespace kelvaro::bench {

// Resident set size in KB; -1 when /proc cannot be read.
inline long RssKb()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    long kb = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmRSS:", 6) == 0 && std::sscanf(line + 6, "%ld", &kb) == 1)
            break;
    std::fclose(status);
    return kb;
}

// Bytes the allocator has handed out and not had back: unlike the resident
// size, this does not grow with fragmentation across the threads' arenas.
inline long HeapInUseKb()
{
    return static_cast<long>(mallinfo2().uordblks / 1024);
}

// CPU time of all the process's threads, from the scheduler's exact count
// rather than tick-sampled usage.
inline double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace kelvaro::bench
