// N echo workers at once, each with its own client and target, K echoes at a
// fixed interval, as the probe windows' workers run. Prints one JSON line:
// echoes sent and answered, CPU time (user and system) per echo, and the
// packets each worker's socket read per echo (drained, skipped, answer).
//
// Usage: echo_bench WORKERS ECHOES INTERVAL_MS TIMEOUT_MS TARGET...
// Worker i pings TARGET[i % number of targets].
#include "platform/IcmpClient.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

// Sums user and system time over all the process's threads, joined ones included, so the
// difference of two calls gives the cost of the work between them.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// One worker's tallies. Each thread writes only its own element and main reads them after the
// joins, so the plain fields need no lock.
struct TWorkerResult {
    long sent = 0;
    long answered = 0;
    long packetsRead = 0;
    bool failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    // Six is the program name, four numbers and at least one target; the modulo that picks a
    // worker's target relies on that one.
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s WORKERS ECHOES INTERVAL_MS TIMEOUT_MS TARGET...\n", argv[0]);
        return 2;
    }
    const int workers = std::atoi(argv[1]);
    const int echoes = std::atoi(argv[2]);
    const auto interval = std::chrono::milliseconds(std::atoi(argv[3]));
    const int timeout = std::atoi(argv[4]);
    std::vector<QString> targets;
    for (int i = 5; i < argc; ++i)
        targets.push_back(QString::fromLocal8Bit(argv[i]));

    // Sized before any thread starts and never resized, since the workers hold references into it.
    std::vector<TWorkerResult> results(workers);
    std::atomic<int> ready{0};
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            kelvaro::TMyIdIcmpClient client;
            // With 3 targets, worker 4 pings targets[1].
            client.Host = targets[w % targets.size()];
            client.ReceiveTimeout = timeout;
            client.SetTTL(128);
            const QString payload = QString::number(1000000 + w);
            TWorkerResult& result = results[w];
            // A start gate: each worker counts itself in once its client is set up, then yields
            // until all have, so the echoes begin together.
            ++ready;
            while (ready < workers)
                std::this_thread::yield();
            auto next = std::chrono::steady_clock::now();
            try {
                for (int e = 0; e < echoes; ++e) {
                    client.Ping(payload, static_cast<uint16_t>(w + 1));
                    ++result.sent;
                    const auto& status = client.ReplyStatus();
                    const auto& counters = client.LastEchoCounters();
                    // Any status but a time-out counts as answered.
                    const bool answered = status.ReplyStatusType != kelvaro::TReplyStatusTypes::rsTimeOut;
                    result.answered += answered;
                    // The answer is a packet read too: 2 drained, 1 skipped and an answer make 4,
                    // a time-out 3.
                    result.packetsRead += counters.drained + counters.skipped + (answered ? 1 : 0);
                    // Advances from the previous deadline, not from now, so echo time does not add
                    // up: at 100 ms, a 30 ms echo leaves 70 ms to sleep. After an overrun the
                    // sleep returns at once.
                    next += interval;
                    std::this_thread::sleep_until(next);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "worker %d: %s\n", w, e.what());
                result.failed = true;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;

    TWorkerResult total;
    for (const TWorkerResult& r : results) {
        total.sent += r.sent;
        total.answered += r.answered;
        total.packetsRead += r.packetsRead;
        total.failed = total.failed || r.failed;
    }
    // With nothing sent, the per-echo figures print as 0 instead of dividing by zero.
    std::printf("{\"workers\": %d, \"sent\": %ld, \"answered\": %ld, \"cpu_us_per_echo\": %.2f, "
                "\"packets_read_per_echo\": %.3f, \"wall_s\": %.2f}\n",
                workers, total.sent, total.answered, total.sent ? cpu * 1e6 / total.sent : 0.0,
                total.sent ? double(total.packetsRead) / total.sent : 0.0, wall);
    return total.failed ? 1 : 0;
}
