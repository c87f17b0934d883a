// The history store at Kelvaro's scale. Time is simulated through the echoes'
// timestamps and the store's clock, so hours and a year pass in seconds; the
// store still writes one transaction per simulated second (per flush).
//   Insert255      255 monitors at one echo a second for three hours: cost per
//                  echo, the writer's longest round, and (second run) how long a
//                  week's graph query takes while the writer is busy.
//   Year*          a year of history for a few monitors (KELVARO_BENCH_MONITORS,
//                  default 8): disk per monitor, query times, open time.
// The echoes are random (seed printed; KELVARO_BENCH_SEED repeats a run).
#include "history/HistoryStore.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <sqlite3.h>

using namespace kelvaro;

namespace {

// 2026-01-01 00:00 UTC, a whole hour.
constexpr int64_t kStart = 1767225600000;

uint32_t Seed()
{
    static const uint32_t seed = [] {
        const QByteArray given = qgetenv("KELVARO_BENCH_SEED");
        const uint32_t value = given.isEmpty() ? std::random_device{}() : given.toUInt();
        std::fprintf(stderr, "seed %u (KELVARO_BENCH_SEED to repeat)\n", value);
        return value;
    }();
    return seed;
}

int YearMonitors()
{
    const int given = qEnvironmentVariableIntValue("KELVARO_BENCH_MONITORS");
    return given > 0 ? given : 8;
}

QString Address(int monitor)
{
    return QStringLiteral("10.%1.%2.1").arg(monitor / 256).arg(monitor % 256);
}

// One monitor's echoes: a base trip of its own, jitter, now and then a spike,
// about 1 % lost. Standing for `every` echoes, losses and spikes are that
// much likelier, so that an hour's bucket has the figures of a full hour.
class TEchoes {
public:
    explicit TEchoes(uint32_t seed) : random_(seed) {}
    THistorySample Make(int monitor, int64_t timeMs, uint32_t every = 1)
    {
        THistorySample sample;
        sample.timeMs = timeMs;
        sample.address = Address(monitor);
        if (random_() % 100 < every) {
            sample.lost = true;
            return sample;
        }
        const uint32_t base = 2 + uint32_t(monitor * 7 % 90);
        // Microseconds, so the rows are as wide as the program's.
        sample.tripUs = base * 1000 + random_() % 8000 + (random_() % 200 < every ? random_() % 400'000 : 0);
        return sample;
    }

private:
    std::mt19937 random_;
};

double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Bytes this process has handed to write() so far (the WAL, the checkpoints).
double WrittenBytes()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toDouble();
    return 0;
}

qint64 FileSize(const QString& path)
{
    return QFileInfo(path).size();
}

// A reader that asks for a week's graph over and over and keeps its latencies.
class TBusyReader {
public:
    TBusyReader(const THistoryStore& store, const std::atomic<int64_t>& now)
        : thread_([this, &store, &now] {
              while (!stop_.load()) {
                  const auto started = std::chrono::steady_clock::now();
                  benchmark::DoNotOptimize(
                      store.Buckets(Address(0), now.load() - 7 * kDayMs, now.load(), 600));
                  latenciesUs_.push_back(
                      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
                          .count());
              }
          })
    {
    }
    std::vector<double> Stop()
    {
        stop_ = true;
        thread_.join();
        std::sort(latenciesUs_.begin(), latenciesUs_.end());
        return latenciesUs_;
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<double> latenciesUs_;
    std::thread thread_;
};

void Insert255(benchmark::State& state)
{
    constexpr int kMonitors = 255;
    const int64_t seconds = state.range(0);
    const bool withReader = state.range(1) != 0;
    TEchoes echoes(Seed());
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        std::atomic<int64_t> now{kStart};
        THistoryStore store(path, [&now] { return now.load(); });
        std::unique_ptr<TBusyReader> reader;
        if (withReader)
            reader = std::make_unique<TBusyReader>(store, now);
        const double cpuBefore = ProcessCpuSeconds();
        const double writtenBefore = WrittenBytes();
        const auto started = std::chrono::steady_clock::now();
        double addSeconds = 0;
        for (int64_t second = 0; second < seconds; ++second) {
            const int64_t t = kStart + second * 1000;
            const auto adding = std::chrono::steady_clock::now();
            // Monitors started at different moments: spread over the second.
            for (int monitor = 0; monitor < kMonitors; ++monitor)
                store.Add(echoes.Make(monitor, t + monitor * 3));
            addSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - adding).count();
            now = t + 1000;
            store.Flush();
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double cpu = ProcessCpuSeconds() - cpuBefore;
        const double written = WrittenBytes() - writtenBefore;
        const double samples = double(seconds) * kMonitors;
        if (reader) {
            const std::vector<double> latencies = reader->Stop();
            if (!latencies.empty()) {
                state.counters["query_p50_ms"] = latencies[latencies.size() / 2] / 1000;
                state.counters["query_p99_ms"] = latencies[latencies.size() * 99 / 100] / 1000;
                state.counters["query_max_ms"] = latencies.back() / 1000;
                state.counters["queries"] = double(latencies.size());
            }
        }
        const THistoryCounters counters = store.Counters();
        state.counters["us_per_echo"] = wall / samples * 1e6;
        state.counters["cpu_us_per_echo"] = cpu / samples * 1e6;
        state.counters["add_ns"] = addSeconds / samples * 1e9;
        state.counters["longest_round_ms"] = double(counters.longestTickUs) / 1000;
        state.counters["transactions"] = double(counters.transactions);
        state.counters["file_MB"] = double(FileSize(path) + FileSize(path + QStringLiteral("-wal"))) / 1e6;
        state.counters["cpu_share_at_1_per_s"] = cpu / double(seconds);
        state.counters["written_KB_per_s"] = written / double(seconds) / 1000;
        if (!store.LastError().isEmpty())
            state.SkipWithError(store.LastError().toUtf8().constData());
    }
    state.SetItemsProcessed(state.iterations() * seconds * kMonitors);
}
BENCHMARK(Insert255)
    ->Args({3 * 3600, 0})
    ->Args({3 * 3600, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A year of history: the hour tier full, the minute tier's week and the raw
// tier's hours at one echo a second. Before the last week and two hours one
// echo every 20 s is enough: an hour bucket of 180 echoes takes the bytes of
// one of 3600 (both counts are two-byte integers in SQLite), and losses and
// spikes are made 20 times likelier to keep its other figures alike.
struct TYear {
    TYear()
    {
        path = dir.filePath(QStringLiteral("history.sqlite"));
        monitors = YearMonitors();
        end = kStart + 365 * kDayMs - 1000; // just before a whole hour: the raw tier at its fullest
        TEchoes echoes(Seed());
        std::atomic<int64_t> clock{kStart};
        const auto started = std::chrono::steady_clock::now();
        {
            THistoryStore store(path, [&clock] { return clock.load(); });
            const int64_t dense = end - 7 * kDayMs - 2 * kHourMs;
            int64_t lastFlush = kStart;
            for (int64_t t = kStart; t < end;) {
                const uint32_t every = t < dense ? 20 : 1;
                for (int monitor = 0; monitor < monitors; ++monitor)
                    store.Add(echoes.Make(monitor, t + monitor * 3, every));
                const int64_t step = every * 1000;
                t += step;
                if (t - lastFlush >= (t < dense ? 300000 : 10000)) {
                    clock = t;
                    store.Flush();
                    lastFlush = t;
                }
            }
            clock = end;
            store.Flush();
            samplesWritten = store.Counters().samplesWritten;
            // Measured with the store open, as while the program runs.
            fileBytes = FileSize(path);
            walBytes = FileSize(path + QStringLiteral("-wal"));
            ReadTables();
        }
        buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "a year for %d monitors: %.0f s to simulate, %llu echoes written\n", monitors,
                     buildSeconds, static_cast<unsigned long long>(samplesWritten));
    }

    void ReadTables()
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT name, sum(pgsize), sum(ncell), sum(pgsize - unused) FROM dbstat "
                           "GROUP BY name",
                           -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            tables.push_back({name, sqlite3_column_int64(statement, 1), sqlite3_column_int64(statement, 2),
                              sqlite3_column_int64(statement, 3)});
        }
        sqlite3_finalize(statement);
        sqlite3_prepare_v2(db, "PRAGMA freelist_count", -1, &statement, nullptr);
        if (sqlite3_step(statement) == SQLITE_ROW)
            freePages = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }

    static TYear& Get()
    {
        static TYear year;
        return year;
    }

    struct TTable {
        std::string name;
        int64_t bytes, cells, used;
    };
    QTemporaryDir dir;
    QString path;
    int monitors = 0;
    int64_t end = 0;
    uint64_t samplesWritten = 0;
    qint64 fileBytes = 0, walBytes = 0;
    int64_t freePages = 0;
    std::vector<TTable> tables;
    double buildSeconds = 0;
};

void YearDisk(benchmark::State& state)
{
    TYear& year = TYear::Get();
    for (auto _ : state)
        benchmark::DoNotOptimize(year.fileBytes);
    state.counters["monitors"] = year.monitors;
    state.counters["bytes_per_monitor"] = double(year.fileBytes) / year.monitors;
    state.counters["wal_bytes"] = double(year.walBytes);
    state.counters["free_pages"] = double(year.freePages);
    for (const TYear::TTable& table : year.tables) {
        state.counters[table.name + "_per_monitor"] = double(table.bytes) / year.monitors;
        if (table.cells > 0)
            state.counters[table.name + "_fill_%"] = 100.0 * double(table.used) / double(table.bytes);
    }
    state.counters["simulate_s"] = year.buildSeconds;
}
BENCHMARK(YearDisk)->Iterations(1);

// Reading: a fresh store on the year's file for each benchmark.
struct TYearReader {
    TYearReader() : store(TYear::Get().path, [] { return TYear::Get().end; }) { store.Flush(); }
    THistoryStore store;
};

void YearWeekGraph(benchmark::State& state)
{
    TYearReader reader;
    const int64_t now = TYear::Get().end;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            reader.store.Buckets(Address(1), now - 7 * kDayMs, now, int(state.range(0))));
}
BENCHMARK(YearWeekGraph)->Arg(600)->Arg(1920)->Unit(benchmark::kMillisecond);

void YearYearGraph(benchmark::State& state)
{
    TYearReader reader;
    const int64_t now = TYear::Get().end;
    for (auto _ : state)
        benchmark::DoNotOptimize(reader.store.Buckets(Address(1), now - 365 * kDayMs, now, 600));
}
BENCHMARK(YearYearGraph)->Unit(benchmark::kMillisecond);

void YearQuery(benchmark::State& state)
{
    TYearReader reader;
    const int64_t now = TYear::Get().end;
    const int64_t span = state.range(0) * kHourMs;
    std::size_t items = 0;
    for (auto _ : state) {
        const THistoryRange range = reader.store.Query(Address(1), now - span, now);
        items = std::size_t(range.samples.size() + range.buckets.size());
        benchmark::DoNotOptimize(items);
    }
    state.counters["items"] = double(items);
}
BENCHMARK(YearQuery)->Arg(1)->Arg(24)->Arg(7 * 24)->Arg(365 * 24)->Unit(benchmark::kMillisecond);

// Opening the year's file, the writer's whole-file check included.
void YearOpen(benchmark::State& state)
{
    const QString path = TYear::Get().path;
    for (auto _ : state) {
        THistoryStore store(path, [] { return TYear::Get().end; });
        store.Flush();
        if (!store.Working())
            state.SkipWithError(store.LastError().toUtf8().constData());
    }
    state.counters["file_MB"] = double(FileSize(path)) / 1e6;
}
BENCHMARK(YearOpen)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
