#pragma once
// Every monitor's echoes kept in one SQLite file, so that history outlives
// the program. Three tiers per address:
//   raw samples    at least the last hour (whole hours: up to two),
//   minute buckets the last 7 days,
//   hour buckets   the last year; anything older is removed.
// Minute and hour buckets are made from the raw samples when their hour
// leaves the raw tier, so every figure in them is exact; until then readers
// get them made from the raw samples the same way. Writing is done by a
// thread of the store's own in batches, at most one transaction a second on
// its own schedule; reading uses a connection of its own and, the file being
// in WAL mode, does not wait for the writer.
//
// A file that cannot be used (not a history database, damaged, locked,
// unwritable) turns history off with one message and is left as it was:
// it is never deleted or written over.
#include "latency/LatencyBuckets.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvaro {

enum class THistoryTier { Raw, Minute, Hour };

// One echo of a monitor, with its address as the user typed it.
struct THistorySample : TLatencySample {
    QString address;

    bool operator==(const THistorySample&) const = default;
};

// The newest echoes are kept in time order, so that a second's commit stays
// small, and move to their addresses' ranges this often. Readers then scan up
// to this much of every address's echoes (about 77,000 rows at 255 monitors);
// moving them every minute instead would double the bytes written.
constexpr int64_t kHistorySettleMs = 5 * kMinuteMs;

// What a graph of one address over a range needs: raw samples when the
// range lies within the raw tier, else the buckets of the finest tier that
// reaches back to its start.
struct THistoryRange {
    THistoryTier tier = THistoryTier::Raw;
    QVector<THistorySample> samples; // tier Raw
    QVector<TLatencyBucket> buckets; // tiers Minute and Hour
};

// For tests and benchmarks.
struct THistoryCounters {
    uint64_t transactions = 0;
    uint64_t samplesWritten = 0;
    uint64_t samplesDropped = 0; // older than the raw tier, or the queue was full
    uint64_t ticks = 0;          // rounds of the writer, with or without work
    int64_t longestTickUs = 0;   // the writer's longest round
};

class THistoryStore {
public:
    // Milliseconds since the Unix epoch; tests drive the tiers through it.
    using TClock = std::function<int64_t()>;
    using TErrorHandler = std::function<void(const QString& message)>;

    // Opens (or makes) the file; an empty path means DefaultPath(). Never
    // throws: a file that cannot be used shows in LastError().
    explicit THistoryStore(const QString& path = {}, TClock clock = {});
    ~THistoryStore();
    THistoryStore(const THistoryStore&) = delete;
    THistoryStore& operator=(const THistoryStore&) = delete;

    // $XDG_DATA_HOME/kelvaro/history.sqlite (~/.local/share/kelvaro/ without it).
    static QString DefaultPath();
    QString Path() const { return path_; }

    // Queues one echo; any thread, never waits for the disk.
    void Add(const THistorySample& sample);
    // Waits until everything queued before the call is written and the
    // buckets and removals due at the clock's time are done.
    void Flush();
    // Writes what is queued and ends the writer and reading, after the
    // questions asked before it; later calls do nothing (the destructor
    // calls it).
    void Close();

    // Runs a question to the store (a graph's range, an export) on a thread
    // of the store's own, one after the other in the order asked, so that a
    // week's answer never holds the asker. A question asked after Close finds
    // nothing. Any thread.
    void Ask(std::function<void()> question);

    // The user's switch: while off, Add does nothing. Reading goes on.
    bool Enabled() const { return enabled_.load(); }
    void SetEnabled(bool enabled) { enabled_.store(enabled); }

    // False once the file could not be used; history is then off for the
    // rest of the run and LastError() says why.
    bool Working() const { return working_.load(); }
    // "History is off: <file>: <reason>", or empty while all is well.
    QString LastError() const;
    // Called once, from whichever thread finds the fault (the writer's, say),
    // so it should only pass the message on, not call the store; at once if
    // the fault is already known.
    void SetErrorHandler(TErrorHandler handler);

    // For reading: any thread; what the writer has written (a second or so
    // behind Add). Ranges are [from, to) in ms since the epoch.
    THistoryRange Query(const QString& address, int64_t fromMs, int64_t toMs) const;
    // `count` buckets of equal length covering [from, to), from the finest
    // tier at each point of the range; buckets without echoes have count 0.
    // A stored bucket falls into the result bucket holding its start.
    QVector<TLatencyBucket> Buckets(const QString& address, int64_t fromMs, int64_t toMs, int count) const;
    // The raw samples in the range, for export.
    QVector<THistorySample> Samples(const QString& address, int64_t fromMs, int64_t toMs) const;
    // Every address with history.
    QStringList Addresses() const;

    // The user's "clear history": everything, or one address. Waits until
    // done; echoes queued before the call are cleared with the rest.
    void Clear();
    void Clear(const QString& address);
    // The same without waiting, for the main thread: the writer starts on it
    // at once, and `done` runs on the writer's thread once the clearing is
    // written or has failed (history is then off and the error handler has
    // said why); at once, on the caller's thread, when history is off or
    // closed. `done` must not throw.
    void BeginClear(std::function<void()> done);
    void BeginClear(const QString& address, std::function<void()> done);

    THistoryCounters Counters() const;

private:
    struct TWriter;
    struct TReader;
    struct TItem;

    void Open();
    void WriterLoop();
    void Enqueue(TItem item);
    void BeginClear(TItem item, std::function<void()> done);
    // Turns history off with the message; only the first reason is kept.
    void Fail(const QString& reason) const;
    int64_t Now() const;
    // Runs `body` in a read transaction; empty on failure.
    template <typename TResult, typename TBody> TResult Read(TBody body) const;

    QString path_;
    TClock clock_;
    std::atomic<bool> enabled_{true};
    mutable std::atomic<bool> working_{false};

    mutable std::mutex errorMutex_;
    mutable QString lastError_;
    TErrorHandler errorHandler_;

    // Writer thread only, once started.
    std::unique_ptr<TWriter> writer_;
    std::thread thread_;

    mutable std::mutex readerMutex_;
    mutable std::unique_ptr<TReader> reader_;

    // The queue and the writer's hand-over.
    mutable std::mutex queueMutex_;
    std::condition_variable wake_;
    std::condition_variable flushed_;
    std::vector<TItem> queue_;
    std::vector<std::function<void()>> clearsDone_; // of the clearings in queue_
    uint64_t flushWanted_ = 0;
    uint64_t flushDone_ = 0;
    bool stopping_ = false;
    bool closed_ = false;

    // The questions' thread, started by the first question.
    void EndQuestions();
    std::mutex questionsMutex_;
    std::condition_variable questionAsked_;
    std::deque<std::function<void()>> questions_;
    bool questionsEnd_ = false;
    std::thread questionThread_;

    std::atomic<uint64_t> transactions_{0};
    std::atomic<uint64_t> samplesWritten_{0};
    std::atomic<uint64_t> samplesDropped_{0};
    std::atomic<uint64_t> ticks_{0};
    std::atomic<int64_t> longestTickUs_{0};
};

} // namespace kelvaro
