// The monitor history store: the three tiers driven by the clock, history
// across a reopen, files that cannot be used, batching.
#include "history/HistoryStore.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

namespace kelvaro {

void PrintTo(const TLatencyBucket& b, std::ostream* os)
{
    const auto trip = [](const std::optional<uint32_t>& v) {
        return v ? std::to_string(*v) : std::string("-");
    };
    *os << "{start " << b.startMs << " length " << b.lengthMs << " count " << b.count << " lost " << b.lost
        << " min " << trip(b.minUs) << " median " << trip(b.medianUs) << " max " << trip(b.maxUs) << "}";
}

void PrintTo(const THistorySample& s, std::ostream* os)
{
    *os << "{" << s.timeMs << " " << s.address.toStdString() << (s.lost ? " lost" : " trip ") << s.tripUs
        << "}";
}

} // namespace kelvaro

namespace {

using namespace kelvaro;

// 2026-01-01 00:00:00 UTC: a whole hour, so minute and hour buckets line up with it.
constexpr int64_t kStart = 1767225600000;
const QString kAddress = QStringLiteral("192.0.2.1");

THistorySample Echo(int64_t timeMs, uint32_t tripUs, const QString& address = kAddress)
{
    return THistorySample{{timeMs, false, tripUs}, address};
}

THistorySample Lost(int64_t timeMs, const QString& address = kAddress)
{
    return THistorySample{{timeMs, true, 0}, address};
}

TLatencyBucket Bucket(int64_t start, int64_t length, uint32_t count, uint32_t lost,
                      std::optional<uint32_t> min, std::optional<uint32_t> median,
                      std::optional<uint32_t> max)
{
    return TLatencyBucket{start, length, count, lost, min, median, max};
}

QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The samples of `all` in [from, from + length), as one exact bucket.
TLatencyBucket ExpectedBucket(const QVector<THistorySample>& all, int64_t from, int64_t length)
{
    TBucketAccumulator inside;
    for (const THistorySample& sample : all)
        if (sample.timeMs >= from && sample.timeMs < from + length)
            inside.AddSample(sample);
    return inside.Finish(from, length);
}

QVector<THistorySample> Between(const QVector<THistorySample>& all, int64_t from, int64_t to)
{
    QVector<THistorySample> inside;
    for (const THistorySample& sample : all)
        if (sample.timeMs >= from && sample.timeMs < to)
            inside.append(sample);
    return inside;
}

// ---------------------------------------------------------------- the store

class HistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString Path() const { return dir_.filePath(QStringLiteral("history.sqlite")); }
    std::unique_ptr<THistoryStore> Open(const QString& path = {})
    {
        return std::make_unique<THistoryStore>(path.isEmpty() ? Path() : path,
                                               [this] { return now_.load(); });
    }
    void AddAll(THistoryStore& store, const QVector<THistorySample>& samples)
    {
        for (const THistorySample& sample : samples)
            store.Add(sample);
    }

    QTemporaryDir dir_;
    std::atomic<int64_t> now_{kStart};
};

// One hour whose true median (35) differs from the median of its minutes'
// medians (40), so an hour bucket made from minute buckets shows.
QVector<THistorySample> FirstHour()
{
    const int64_t t = kStart;
    return {
        Echo(t, 10),
        Echo(t + 1000, 20),
        Lost(t + 2000), // minute 0
        Echo(t + kMinuteMs, 30),
        Echo(t + kMinuteMs + 1000, 40),
        Lost(t + kMinuteMs + 2000),      // minute 1
        Echo(t + 2 * kMinuteMs - 1, 50), // still minute 1
        Echo(t + 5 * kMinuteMs, 1000),   // minute 5
    };
}

TEST_F(HistoryStoreTest, TiersFollowTheClock)
{
    auto store = Open();
    ASSERT_TRUE(store->Working()) << store->LastError().toStdString();
    const QVector<THistorySample> hour = FirstHour();

    // Within the last hour: the raw samples as they came.
    now_ = kStart + 10 * kMinuteMs;
    AddAll(*store, hour);
    store->Flush();
    THistoryRange range = store->Query(kAddress, kStart, now_);
    EXPECT_EQ(range.tier, THistoryTier::Raw);
    EXPECT_EQ(range.samples, hour);
    EXPECT_EQ(store->Samples(kAddress, kStart, now_), hour);

    // The raw tier lets go of whole hours, once they are more than an hour old.
    now_ = kStart + 2 * kHourMs - 1;
    store->Flush();
    EXPECT_EQ(store->Samples(kAddress, kStart, kStart + kHourMs), hour);
    now_ = kStart + 2 * kHourMs;
    store->Flush();
    EXPECT_TRUE(store->Samples(kAddress, kStart, kStart + kHourMs).isEmpty());
    // Its minutes remain, exact.
    range = store->Query(kAddress, kStart, kStart + kHourMs);
    EXPECT_EQ(range.tier, THistoryTier::Minute);
    const QVector<TLatencyBucket> minutes = {
        Bucket(kStart, kMinuteMs, 3, 1, 10, 15, 20),
        Bucket(kStart + kMinuteMs, kMinuteMs, 4, 1, 30, 40, 50),
        Bucket(kStart + 5 * kMinuteMs, kMinuteMs, 1, 0, 1000, 1000, 1000),
    };
    EXPECT_EQ(range.buckets, minutes);
    EXPECT_EQ(store->Query(kAddress, kStart + kHourMs, now_).tier, THistoryTier::Raw);

    // A sample for an hour already summed up cannot be added exactly: dropped.
    store->Add(Echo(kStart + 30 * kMinuteMs, 1));
    store->Flush();
    EXPECT_EQ(store->Counters().samplesDropped, 1u);
    EXPECT_EQ(store->Query(kAddress, kStart, kStart + kHourMs).buckets, minutes);

    // Minutes for 7 days: then the hour made from the raw samples stays.
    now_ = kStart + 7 * kDayMs + kHourMs - 1;
    store->Flush();
    EXPECT_EQ(store->Query(kAddress, kStart, kStart + kHourMs).buckets, minutes);
    now_ = kStart + 7 * kDayMs + kHourMs;
    store->Flush();
    range = store->Query(kAddress, kStart, kStart + kHourMs);
    EXPECT_EQ(range.tier, THistoryTier::Hour);
    const QVector<TLatencyBucket> hours = {Bucket(kStart, kHourMs, 8, 2, 10, 35, 1000)};
    EXPECT_EQ(range.buckets, hours);

    // Hours for a year; after that nothing is left, not even the address.
    now_ = kStart + 365 * kDayMs + kHourMs - 1;
    store->Flush();
    EXPECT_EQ(store->Query(kAddress, kStart, kStart + kHourMs).buckets, hours);
    now_ = kStart + 365 * kDayMs + kHourMs;
    store->Flush();
    range = store->Query(kAddress, kStart, now_);
    EXPECT_EQ(range.tier, THistoryTier::Hour);
    EXPECT_TRUE(range.buckets.isEmpty());
    EXPECT_TRUE(store->Addresses().isEmpty());
    EXPECT_EQ(store->Counters().samplesWritten, 8u);
}

TEST_F(HistoryStoreTest, LateSampleCountsInItsMinute)
{
    auto store = Open();
    now_ = kStart + 5 * kMinuteMs;
    store->Add(Echo(kStart, 10));
    store->Add(Echo(kStart + 1000, 20));
    store->Flush();
    store->Add(Echo(kStart + 2000, 90)); // a reply that came late
    store->Add(Echo(kStart + 2000, 5));  // the same millisecond again: kept once
    store->Flush();
    EXPECT_EQ(store->Counters().samplesWritten, 3u);
    now_ = kStart + 2 * kHourMs;
    store->Flush();
    EXPECT_EQ(store->Query(kAddress, kStart, kStart + kMinuteMs).buckets,
              QVector<TLatencyBucket>{Bucket(kStart, kMinuteMs, 3, 0, 10, 20, 90)});
}

// One exact bucket for each minute with samples.
QVector<TLatencyBucket> MinuteBuckets(const QVector<THistorySample>& samples)
{
    QVector<TLatencyBucket> buckets;
    for (const THistorySample& sample : samples) {
        const int64_t minute = FloorTo(sample.timeMs, kMinuteMs);
        if (buckets.isEmpty() || buckets.last().startMs != minute)
            buckets.append(ExpectedBucket(samples, minute, kMinuteMs));
    }
    return buckets;
}

// The newest echoes wait in a table of their own until they settle; reading
// joins them to the older ones without a gap or a double.
TEST_F(HistoryStoreTest, RecentEchoesReadWithTheSettledOnes)
{
    const int64_t settle = kHistorySettleMs;
    const THistorySample a = Echo(kStart + 1000, 11), b = Echo(kStart + settle - 1000, 12),
                         c = Echo(kStart + settle + 1000, 13), d = Lost(kStart + settle + 2000),
                         late = Echo(kStart + settle / 2, 14);
    now_ = kStart + settle + 5000; // a and b settled, c and d not
    {
        auto store = Open();
        for (const THistorySample& sample : {a, b, c, d})
            store->Add(sample);
        store->Flush();
        store->Add(late);               // after its time settled
        store->Add(Echo(c.timeMs, 99)); // a double of a recent one
        store->Flush();
        EXPECT_EQ(store->Counters().samplesWritten, 5u);
    }
    auto store = Open(); // the recent ones outlive a restart as well
    const QVector<THistorySample> all = {a, late, b, c, d};
    EXPECT_EQ(store->Samples(kAddress, kStart, kStart + kHourMs), all);
    EXPECT_EQ(store->Samples(kAddress, b.timeMs, c.timeMs + 1), (QVector<THistorySample>{b, c}));
    EXPECT_EQ(store->Query(kAddress, kStart, now_).samples, all);
    EXPECT_EQ(store->Buckets(kAddress, kStart, kStart + 2 * settle, 2),
              (QVector<TLatencyBucket>{Bucket(kStart, settle, 3, 0, 11, 12, 14),
                                       Bucket(kStart + settle, settle, 2, 1, 13, 13, 13)}));
    EXPECT_EQ(store->Query(kAddress, kStart - 2 * kHourMs, now_).buckets,
              MinuteBuckets(all)); // reaches past the raw tier

    now_ = kStart + 2 * kHourMs;
    store->Flush();
    EXPECT_EQ(store->Query(kAddress, kStart, kStart + kHourMs).buckets, MinuteBuckets(all));
}

// Every 10 s for two and a half hours, a loss now and then.
QVector<THistorySample> TwoAndAHalfHours(const QString& address = kAddress)
{
    QVector<THistorySample> samples;
    for (int i = 0; i < 900; ++i) {
        const int64_t time = kStart + int64_t(i) * 10000;
        if (i % 7 == 3)
            samples.append(Lost(time, address));
        else
            samples.append(Echo(time, uint32_t(20 + (i * 37) % 61), address));
    }
    return samples;
}

TEST_F(HistoryStoreTest, BucketsAreTheSameFromStoredAndRawTiers)
{
    auto store = Open();
    const QVector<THistorySample> samples = TwoAndAHalfHours();
    now_ = kStart + 150 * kMinuteMs;
    AddAll(*store, samples);
    store->Flush(); // the first hour is now minute buckets only

    // A range reaching past the raw tier: minute buckets, stored ones then
    // ones made from raw samples, every one exact.
    const THistoryRange minutes = store->Query(kAddress, kStart + 30 * kMinuteMs, now_);
    EXPECT_EQ(minutes.tier, THistoryTier::Minute);
    ASSERT_EQ(minutes.buckets.size(), 120);
    for (int i = 0; i < minutes.buckets.size(); ++i)
        EXPECT_EQ(minutes.buckets[i], ExpectedBucket(samples, kStart + (30 + i) * kMinuteMs, kMinuteMs)) << i;

    const THistoryRange hours = store->Query(kAddress, now_ - 10 * kDayMs, now_);
    EXPECT_EQ(hours.tier, THistoryTier::Hour);
    ASSERT_EQ(hours.buckets.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(hours.buckets[i], ExpectedBucket(samples, kStart + i * kHourMs, kHourMs)) << i;

    const THistoryRange raw = store->Query(kAddress, now_ - 30 * kMinuteMs, now_);
    EXPECT_EQ(raw.tier, THistoryTier::Raw);
    EXPECT_EQ(raw.samples, Between(samples, now_ - 30 * kMinuteMs, now_));
}

TEST_F(HistoryStoreTest, BucketsForAGraphWidth)
{
    auto store = Open();
    const QVector<THistorySample> samples = TwoAndAHalfHours();
    now_ = kStart + 150 * kMinuteMs;
    AddAll(*store, samples);
    store->Flush();

    // 10-minute columns over three hours; the last half hour has no echoes.
    const QVector<TLatencyBucket> columns = store->Buckets(kAddress, kStart, kStart + 3 * kHourMs, 18);
    ASSERT_EQ(columns.size(), 18);
    for (int i = 0; i < 18; ++i) {
        SCOPED_TRACE(i);
        const int64_t start = kStart + i * 10 * kMinuteMs;
        const TLatencyBucket expected = ExpectedBucket(samples, start, 10 * kMinuteMs);
        if (start >= kStart + kHourMs) {
            EXPECT_EQ(columns[i], expected); // from raw samples: exact throughout
            continue;
        }
        // From minute buckets: all but the median exact.
        EXPECT_EQ(columns[i].startMs, start);
        EXPECT_EQ(columns[i].count, expected.count);
        EXPECT_EQ(columns[i].lost, expected.lost);
        EXPECT_EQ(columns[i].minUs, expected.minUs);
        EXPECT_EQ(columns[i].maxUs, expected.maxUs);
        ASSERT_TRUE(columns[i].medianUs);
        EXPECT_GE(*columns[i].medianUs, *expected.minUs);
        EXPECT_LE(*columns[i].medianUs, *expected.maxUs);
    }
    EXPECT_EQ(columns[15].count, 0u);
    EXPECT_FALSE(columns[17].medianUs);

    // A week wide, in hour buckets where the minutes are gone: every echo counted once.
    now_ = kStart + 8 * kDayMs;
    store->Flush();
    const QVector<TLatencyBucket> week = store->Buckets(kAddress, now_ - 8 * kDayMs, now_, 600);
    ASSERT_EQ(week.size(), 600);
    uint32_t count = 0, lost = 0;
    for (const TLatencyBucket& column : week) {
        count += column.count;
        lost += column.lost;
    }
    EXPECT_EQ(count, uint32_t(samples.size()));
    EXPECT_EQ(lost, uint32_t(std::count_if(samples.begin(), samples.end(), [](auto& s) { return s.lost; })));
    EXPECT_EQ(week[1].startMs - week[0].startMs, week[0].lengthMs);

    EXPECT_TRUE(store->Buckets(kAddress, kStart, kStart, 10).isEmpty());
    EXPECT_TRUE(store->Buckets(kAddress, kStart, now_, 0).isEmpty());
    const QVector<TLatencyBucket> unknown = store->Buckets(QStringLiteral("nobody"), kStart, now_, 4);
    ASSERT_EQ(unknown.size(), 4);
    EXPECT_EQ(unknown[0].count, 0u);
}

TEST_F(HistoryStoreTest, HistorySurvivesAReopen)
{
    const QVector<THistorySample> samples = {Echo(kStart, 10), Lost(kStart + kMinuteMs),
                                             Echo(kStart + 2 * kMinuteMs, 30),
                                             Echo(kStart + 2 * kMinuteMs + 500, 50)};
    now_ = kStart + 2 * kMinuteMs + 30000; // minute 2 and the hour still running
    {
        auto store = Open();
        AddAll(*store, samples);
        // No flush: closing writes what is queued.
    }
    auto store = Open();
    ASSERT_TRUE(store->Working()) << store->LastError().toStdString();
    EXPECT_EQ(store->Samples(kAddress, kStart, now_), samples);
    EXPECT_EQ(store->Addresses(), QStringList{kAddress});

    // The buckets of the minute and hour that were running at the close are
    // still made once they are over.
    now_ = kStart + 3 * kHourMs;
    store->Flush();
    EXPECT_EQ(store->Query(kAddress, kStart, kStart + kHourMs).buckets,
              (QVector<TLatencyBucket>{Bucket(kStart, kMinuteMs, 1, 0, 10, 10, 10),
                                       Bucket(kStart + kMinuteMs, kMinuteMs, 1, 1, {}, {}, {}),
                                       Bucket(kStart + 2 * kMinuteMs, kMinuteMs, 2, 0, 30, 40, 50)}));
    store.reset();

    now_ = kStart + 8 * kDayMs;
    store = Open();
    store->Flush();
    EXPECT_EQ(store->Query(kAddress, kStart, kStart + kHourMs).buckets,
              QVector<TLatencyBucket>{Bucket(kStart, kHourMs, 4, 1, 10, 30, 50)});
}

TEST_F(HistoryStoreTest, SwitchedOffAddsNothing)
{
    auto store = Open();
    store->SetEnabled(false);
    EXPECT_FALSE(store->Enabled());
    store->Add(Echo(kStart, 1));
    store->Flush();
    EXPECT_TRUE(store->Samples(kAddress, kStart, kStart + kHourMs).isEmpty());
    store->SetEnabled(true);
    store->Add(Echo(kStart + 1000, 2));
    store->Flush();
    EXPECT_EQ(store->Samples(kAddress, kStart, kStart + kHourMs),
              QVector<THistorySample>{Echo(kStart + 1000, 2)});
    EXPECT_EQ(store->Counters().samplesWritten, 1u);
}

TEST_F(HistoryStoreTest, ClearOneAddressOrEverything)
{
    const QString other = QStringLiteral("example.org");
    auto store = Open();
    now_ = kStart + 150 * kMinuteMs;
    AddAll(*store, TwoAndAHalfHours());
    AddAll(*store, TwoAndAHalfHours(other));
    store->Flush(); // raw, minute and hour tiers all hold something
    const QVector<TLatencyBucket> otherBuckets = store->Buckets(other, kStart, now_, 30);

    store->Add(Echo(now_ - 1000, 5)); // queued, and cleared with the rest
    store->Clear(kAddress);
    store->Flush();
    EXPECT_TRUE(store->Samples(kAddress, kStart, now_).isEmpty());
    EXPECT_TRUE(store->Query(kAddress, kStart, now_).buckets.isEmpty());
    EXPECT_TRUE(store->Query(kAddress, now_ - 10 * kDayMs, now_).buckets.isEmpty());
    EXPECT_EQ(store->Buckets(other, kStart, now_, 30), otherBuckets);
    EXPECT_EQ(store->Addresses(), QStringList{other});

    // Many more echoes, so that clearing gives disk space back.
    for (int i = 0; i < 20000; ++i)
        store->Add(Echo(now_ - 20000 + i, uint32_t(i)));
    store->Flush();
    const qint64 fullSize = QFileInfo(Path()).size() + QFileInfo(Path() + QStringLiteral("-wal")).size();
    store->Clear();
    EXPECT_TRUE(store->Addresses().isEmpty());
    EXPECT_TRUE(store->Samples(other, kStart, now_).isEmpty());
    EXPECT_TRUE(store->Query(other, now_ - 10 * kDayMs, now_).buckets.isEmpty());
    const qint64 clearedSize = QFileInfo(Path()).size() + QFileInfo(Path() + QStringLiteral("-wal")).size();
    EXPECT_LT(clearedSize, fullSize / 2);

    store->Add(Echo(now_, 3));
    store->Flush();
    EXPECT_EQ(store->Samples(kAddress, now_, now_ + 1).size(), 1);
}

// The main thread's clearing waits for nothing: its end is told from the
// writer's thread once it is written, and at once when the history is closed.
TEST_F(HistoryStoreTest, BeginClearTellsWhenItIsWritten)
{
    const QString other = QStringLiteral("example.org");
    auto store = Open();
    now_ = kStart + 10 * kMinuteMs;
    store->Add(Echo(kStart, 1)); // queued, and cleared with the rest
    store->Add(Echo(kStart, 2, other));
    std::promise<std::thread::id> told;
    store->BeginClear(kAddress, [&] { told.set_value(std::this_thread::get_id()); });
    std::future<std::thread::id> done = told.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());
    // Written by then, without a flush.
    EXPECT_TRUE(store->Samples(kAddress, kStart, now_).isEmpty());
    EXPECT_EQ(store->Samples(other, kStart, now_).size(), 1);

    store->Close();
    bool closedTold = false;
    store->BeginClear([&] { closedTold = true; });
    EXPECT_TRUE(closedTold);
}

// Questions run off the asker's thread, in the order asked; closing waits
// for the ones asked before it, which still read the open file.
TEST_F(HistoryStoreTest, QuestionsAreAnsweredInOrderBeforeTheStoreCloses)
{
    auto store = Open();
    now_ = kStart + 10 * kMinuteMs;
    store->Add(Echo(kStart, 7));
    store->Flush();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<int> found;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 3; ++i)
        store->Ask([&, i] {
            if (i == 0)
                released.wait(); // the first holds the rest back
            const int samples = int(store->Samples(kAddress, kStart, now_).size());
            std::lock_guard lock(mutex);
            order.push_back(i);
            found.push_back(samples);
            threads.insert(std::this_thread::get_id());
        });
    std::thread closing([&] { store->Close(); });
    release.set_value();
    closing.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(found, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));

    // Asked after the close: answered all the same, finding nothing.
    std::promise<int> late;
    store->Ask([&] { late.set_value(int(store->Samples(kAddress, kStart, now_).size())); });
    std::future<int> answer = late.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0);
}

TEST_F(HistoryStoreTest, ManyThreadsAddInBatches)
{
    const auto started = std::chrono::steady_clock::now();
    auto store = Open();
    now_ = kStart + 10 * kMinuteMs;
    constexpr int kThreads = 4, kRounds = 3, kPerRound = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const QString address = QStringLiteral("10.0.0.%1").arg(t);
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kPerRound; ++i) {
                    const int n = round * kPerRound + i;
                    store->Add(Echo(kStart + n, uint32_t(n % 500), address));
                }
                // Each round's echoes go out in a later round of the writer.
                while (store->Counters().ticks < uint64_t(round + 1))
                    std::this_thread::yield();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    store->Flush();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    for (int t = 0; t < kThreads; ++t) {
        const QString address = QStringLiteral("10.0.0.%1").arg(t);
        const QVector<THistorySample> written = store->Samples(address, kStart, kStart + kHourMs);
        ASSERT_EQ(written.size(), kRounds * kPerRound) << address.toStdString();
        for (int n = 0; n < written.size(); ++n)
            ASSERT_EQ(written[n], Echo(kStart + n, uint32_t(n % 500), address));
    }
    const THistoryCounters counters = store->Counters();
    EXPECT_EQ(counters.samplesWritten, uint64_t(kThreads * kRounds * kPerRound));
    // The writer's own rounds come a second apart, the first a second after
    // the start; the flush asked for one more.
    EXPECT_GE(counters.transactions, 2u); // the first and the last round never share one
    EXPECT_LE(double(counters.transactions), seconds + 1) << "in " << seconds << " s";
}

TEST_F(HistoryStoreTest, DefaultPathFollowsXdgDataHome)
{
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
    const QString path = THistoryStore::DefaultPath();
    {
        THistoryStore store;
        EXPECT_TRUE(store.Working()) << store.LastError().toStdString();
        EXPECT_EQ(store.Path(), path);
    }
    if (saved.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", saved);
    EXPECT_EQ(path, dir_.path() + QStringLiteral("/kelvaro/history.sqlite"));
    EXPECT_TRUE(QFile::exists(path));
}

// ---------------------------------------------------------------- microseconds

// Trips of a fast network, well under a millisecond, through the raw tier,
// a reopen and the buckets made from them.
TEST_F(HistoryStoreTest, TripsKeepTheirMicroseconds)
{
    const QVector<THistorySample> echoes = {Echo(kStart + 1000, 42), Echo(kStart + 2000, 140),
                                            Echo(kStart + 3000, 2), Lost(kStart + 4000),
                                            Echo(kStart + 5000, 12'345)};
    now_ = kStart + 10 * kMinuteMs;
    {
        auto store = Open();
        AddAll(*store, echoes);
    }
    auto store = Open();
    EXPECT_EQ(store->Samples(kAddress, kStart, now_), echoes);
    now_ = kStart + 2 * kHourMs;
    store->Flush();
    EXPECT_EQ(store->Query(kAddress, kStart, kStart + kMinuteMs).buckets,
              QVector<TLatencyBucket>{Bucket(kStart, kMinuteMs, 5, 1, 2, 91, 12'345)});
}

// A history file as the version before microseconds made it: its schema
// and marks as that version wrote them, trips in whole ms, echoes in both
// raw tables and stored minute and hour buckets.
class WholeMsFileTest : public HistoryStoreTest {
protected:
    // Twelve minutes into the fourth hour: the first two hours are buckets only.
    static constexpr int64_t kNow = kStart + 3 * kHourMs + 12 * kMinuteMs;
    static constexpr int64_t kSettled = kStart + 3 * kHourMs + 10 * kMinuteMs;

    void SetUp() override
    {
        HistoryStoreTest::SetUp();
        now_ = kNow;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path().toUtf8().constData(), &db), SQLITE_OK);
        const QString sql = QStringLiteral(R"(
PRAGMA auto_vacuum = INCREMENTAL;
PRAGMA journal_mode = WAL;
PRAGMA application_id = 1265399368; -- 'KlvH'
PRAGMA user_version = 1;
CREATE TABLE address(id INTEGER PRIMARY KEY, text TEXT NOT NULL UNIQUE);
CREATE TABLE recent(time INTEGER NOT NULL, address INTEGER NOT NULL, trip INTEGER,
    PRIMARY KEY(time, address)) WITHOUT ROWID;
CREATE TABLE sample(address INTEGER NOT NULL, time INTEGER NOT NULL, trip INTEGER,
    PRIMARY KEY(address, time)) WITHOUT ROWID;
CREATE TABLE minute(address INTEGER NOT NULL, start INTEGER NOT NULL, count INTEGER NOT NULL,
    lost INTEGER NOT NULL, low INTEGER, median INTEGER, high INTEGER,
    PRIMARY KEY(address, start)) WITHOUT ROWID;
CREATE TABLE hour(address INTEGER NOT NULL, start INTEGER NOT NULL, count INTEGER NOT NULL,
    lost INTEGER NOT NULL, low INTEGER, median INTEGER, high INTEGER,
    PRIMARY KEY(address, start)) WITHOUT ROWID;
CREATE TABLE tier(name TEXT PRIMARY KEY, start INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO tier VALUES('sample', %1), ('settled', %2), ('minute', %3), ('hour', %4);
INSERT INTO address VALUES(1, '%5');
INSERT INTO minute VALUES(1, %6, 3, 1, 10, 15, 20), (1, %6 + 1, 2, 2, NULL, NULL, NULL);
INSERT INTO hour VALUES(1, %7, 5, 3, 10, 15, 20);
INSERT INTO sample VALUES(1, %1 + 1000, 12), (1, %1 + 2000, NULL), (1, %1 + 3000, 0);
INSERT INTO recent VALUES(%2 + 1000, 1, 7);
)")
                                .arg(kStart + 2 * kHourMs)
                                .arg(kSettled)
                                .arg(FloorTo(kNow - 7 * kDayMs, kHourMs))
                                .arg(FloorTo(kNow - 365 * kDayMs, kHourMs))
                                .arg(kAddress)
                                .arg(kStart / kMinuteMs)
                                .arg(kStart / kHourMs);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    int64_t FileInt(const char* sql)
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(Path().toUtf8().constData(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        const int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    }

    // What the file held, in microseconds, however it is stored; the tests
    // add theirs from a second before kNow.
    void ExpectHistoryReadsRight(const THistoryStore& store)
    {
        const int64_t raw = kStart + 2 * kHourMs;
        EXPECT_EQ(store.Samples(kAddress, raw, kNow - 1000),
                  (QVector<THistorySample>{Echo(raw + 1000, 12'000), Lost(raw + 2000), Echo(raw + 3000, 0),
                                           Echo(kSettled + 1000, 7'000)}));
        const THistoryRange minutes = store.Query(kAddress, kStart, kStart + kHourMs);
        EXPECT_EQ(minutes.tier, THistoryTier::Minute);
        EXPECT_EQ(minutes.buckets,
                  (QVector<TLatencyBucket>{Bucket(kStart, kMinuteMs, 3, 1, 10'000, 15'000, 20'000),
                                           Bucket(kStart + kMinuteMs, kMinuteMs, 2, 2, {}, {}, {})}));
        const THistoryRange hours = store.Query(kAddress, kStart - 10 * kDayMs, kStart + kHourMs);
        EXPECT_EQ(hours.tier, THistoryTier::Hour);
        EXPECT_EQ(hours.buckets,
                  QVector<TLatencyBucket>{Bucket(kStart, kHourMs, 5, 3, 10'000, 15'000, 20'000)});
        EXPECT_EQ(store.Buckets(kAddress, kStart, kStart + kHourMs, 1),
                  QVector<TLatencyBucket>{Bucket(kStart, kHourMs, 5, 3, 10'000, 15'000, 20'000)});
    }
};

TEST_F(WholeMsFileTest, OpensReadsRightAndIsConvertedOnce)
{
    {
        auto store = Open();
        ASSERT_TRUE(store->Working()) << store->LastError().toStdString();
        store->Flush();
        ExpectHistoryReadsRight(*store);
        // New echoes go in beside the old ones, in microseconds.
        store->Add(Echo(kNow - 1000, 42));
        store->Flush();
        EXPECT_EQ(store->Samples(kAddress, kNow - 1000, kNow),
                  QVector<THistorySample>{Echo(kNow - 1000, 42)});
    }
    EXPECT_EQ(FileInt("PRAGMA user_version"), 2);
    EXPECT_EQ(FileInt("SELECT trip FROM sample WHERE trip > 0"), 12'000);
    EXPECT_EQ(FileInt("SELECT high FROM hour"), 20'000);

    // Opened again: converted once, not once per start.
    auto store = Open();
    store->Flush();
    ExpectHistoryReadsRight(*store);
    EXPECT_EQ(store->Samples(kAddress, kNow - 1000, kNow), QVector<THistorySample>{Echo(kNow - 1000, 42)});
}

// The conversion waits for the file's write lock; reading meanwhile still
// gives microseconds.
TEST_F(WholeMsFileTest, ReadsRightBeforeTheConversion)
{
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(Path().toUtf8().constData(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto store = Open();
    ASSERT_TRUE(store->Working()) << store->LastError().toStdString();
    ExpectHistoryReadsRight(*store);
    EXPECT_EQ(FileInt("PRAGMA user_version"), 1);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    store->Flush();
    EXPECT_TRUE(store->Working()) << store->LastError().toStdString();
    EXPECT_EQ(FileInt("PRAGMA user_version"), 2);
    ExpectHistoryReadsRight(*store);
}

// ---------------------------------------------------------------- files that cannot be used

class HistoryOffTest : public HistoryStoreTest {
protected:
    // A real history file with some samples, closed.
    void MakeHistoryFile(const QString& path, int samples = 3000)
    {
        auto store = Open(path);
        ASSERT_TRUE(store->Working()) << store->LastError().toStdString();
        for (int i = 0; i < samples; ++i)
            store->Add(Echo(kStart + i * 1000, uint32_t(i % 90)));
    }

    // One clear message, every call a no-op, and the file as it was.
    void ExpectOff(const QString& path, const QString& reason)
    {
        const QByteArray before = FileBytes(path);
        const bool existed = QFile::exists(path);
        {
            auto store = Open(path);
            store->Flush(); // damage past the header shows before the first write
            EXPECT_FALSE(store->Working());
            const QString message = store->LastError();
            EXPECT_TRUE(message.startsWith(QStringLiteral("History is off: ") + path + QStringLiteral(": ")))
                << message.toStdString();
            EXPECT_TRUE(message.contains(reason)) << message.toStdString();
            QStringList heard;
            store->SetErrorHandler([&](const QString& text) { heard.append(text); });
            EXPECT_EQ(heard, QStringList{message});

            store->Add(Echo(kStart, 1));
            store->Flush();
            store->Clear(kAddress);
            EXPECT_TRUE(store->Samples(kAddress, 0, kStart + kDayMs).isEmpty());
            EXPECT_TRUE(store->Query(kAddress, 0, kStart + kDayMs).samples.isEmpty());
            EXPECT_TRUE(store->Query(kAddress, 0, kStart + kDayMs).buckets.isEmpty());
            EXPECT_TRUE(store->Buckets(kAddress, 0, kStart + kDayMs, 10).isEmpty());
            EXPECT_TRUE(store->Addresses().isEmpty());
            EXPECT_EQ(store->Counters().samplesWritten, 0u);
            store->Close();
            EXPECT_EQ(heard.size(), 1);
        }
        EXPECT_EQ(QFile::exists(path), existed);
        EXPECT_TRUE(FileBytes(path) == before) << "the file was changed";
    }
};

TEST_F(HistoryOffTest, DamagedOrForeignFile)
{
    struct TCase {
        const char* name;
        std::function<void(const QString&)> make;
        QString reason;
    };
    const std::vector<TCase> cases = {
        {"garbage bytes",
         [](const QString& path) {
             test::WriteTextFile(path, QByteArray("not a database at all\n").repeated(300));
         },
         QStringLiteral("not a Kelvaro history database")},
        {"a history file cut in half",
         [this](const QString& path) {
             MakeHistoryFile(path);
             QFile file(path);
             ASSERT_TRUE(file.resize(QFileInfo(path).size() / 2));
         },
         QStringLiteral("damaged")},
        {"a page in the middle overwritten",
         [this](const QString& path) {
             MakeHistoryFile(path, 20000);
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             const qint64 pages = file.size() / 4096;
             ASSERT_GT(pages, 8);
             file.seek(pages / 2 * 4096);
             file.write(QByteArray(4096, char(0xA5)));
         },
         QStringLiteral("damaged")},
        {"a minute-bucket page overwritten, which starting up does not read",
         [this](const QString& path) {
             now_ = kStart + 80 * kHourMs;
             {
                 auto store = Open(path);
                 for (int i = 0; i < 4500; ++i) // one echo a minute: many minute buckets
                     store->Add(Echo(kStart + i * kMinuteMs, uint32_t(i % 90)));
             }
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
             sqlite3_stmt* leaves = nullptr;
             sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = 'minute' AND pagetype = 'leaf'",
                                -1, &leaves, nullptr);
             std::vector<int64_t> pages;
             while (sqlite3_step(leaves) == SQLITE_ROW)
                 pages.push_back(sqlite3_column_int64(leaves, 0));
             sqlite3_finalize(leaves);
             sqlite3_close(db);
             ASSERT_GT(pages.size(), 4u);
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.seek((pages[pages.size() / 2] - 1) * 4096);
             file.write(QByteArray(4096, char(0xA5)));
         },
         QStringLiteral("damaged")},
        {"another program's database",
         [](const QString& path) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(text); INSERT INTO notes VALUES('mine');",
                                    nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         },
         QStringLiteral("not a Kelvaro history database")},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir_.filePath(QStringLiteral("case%1.sqlite").arg(n++));
        c.make(path);
        ASSERT_GT(QFileInfo(path).size(), 0);
        ExpectOff(path, c.reason);
    }
}

TEST_F(HistoryOffTest, FileLockedByAnotherConnection)
{
    MakeHistoryFile(Path());
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(Path().toUtf8().constData(), &holder), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
        SQLITE_OK);
    ExpectOff(Path(), QStringLiteral("locked by another program"));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
}

TEST_F(HistoryOffTest, FolderThatCannotBeMade)
{
    // A path below a plain file: no rights can make that folder, not even root's.
    const QString file = dir_.filePath(QStringLiteral("plain"));
    test::WriteTextFile(file, "x");
    const QString path = file + QStringLiteral("/kelvaro/history.sqlite");
    ExpectOff(path, QStringLiteral("cannot be made"));
    EXPECT_EQ(FileBytes(file), QByteArray("x"));
}

TEST_F(HistoryOffTest, ReadOnlyFolderOrFile)
{
    struct TCase {
        const char* name;
        bool withFile;
        bool fileReadOnly; // else the folder
        QString reason;
    };
    const std::vector<TCase> cases = {
        {"empty read-only folder", false, false, QStringLiteral("cannot be written")},
        {"history file in a read-only folder", true, false, QStringLiteral("cannot be written")},
        {"read-only history file", true, true, QStringLiteral("cannot be written")},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir_.filePath(QStringLiteral("ro%1").arg(n++));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/history.sqlite");
        if (c.withFile)
            MakeHistoryFile(path, 100);
        test::TReadOnly readOnly(c.fileReadOnly ? path : folder);
        if (!readOnly.Ok()) {
            GTEST_SKIP() << "cannot make " << (c.fileReadOnly ? "a file" : "a folder")
                         << " read-only here (as root this needs chattr)";
        }
        ExpectOff(path, c.reason);
        EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), c.withFile ? 1 : 0);
    }
}

} // namespace
