#include "history/HistoryStore.h"

#include "history/Sqlite.h"
#include "platform/ErrnoText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <sqlite3.h>
#include <unistd.h>

namespace kelvaro {

namespace {

// 'KlvH' in the file's header marks it as ours; a database without it is
// never written to.
constexpr int64_t kApplicationId = 0x4B6C7648;
// 1 kept trips in whole ms; 2 keeps them in microseconds. A file of
// version 1 is converted by the writer (Upgrade) and read right before that.
constexpr int64_t kSchemaVersion = 2;
constexpr int64_t kWholeMsVersion = 1;

constexpr int64_t kSampleKeepMs = kHourMs;
constexpr int64_t kMinuteKeepMs = 7 * kDayMs;
constexpr int64_t kHourKeepMs = 365 * kDayMs;

// About an hour of 255 monitors; beyond that the disk has stopped keeping up
// and the newest echoes are dropped rather than memory filled.
constexpr std::size_t kQueueLimit = std::size_t(1) << 20;

// Short at start-up, which runs on the caller's thread; the writer, on its
// own thread, waits longer for another program's brief lock.
constexpr int kOpenBusyMs = 1000;
constexpr int kWriteBusyMs = 5000;
constexpr int kReadBusyMs = 1000;

// Times are stored as integers: samples in ms, bucket starts in minutes or
// hours since the epoch (fewer bytes per row), trips in microseconds. A lost
// echo has no trip.
// WITHOUT ROWID tables need no second index.
//
// Each second's echoes of every address go to `recent`, in time order, so a
// commit touches a page or two. Keyed by address first, the same commit
// would touch a page per address: about 1 MB a second at 255 monitors. Every
// kHistorySettleMs they move to `sample`, where each address's rows lie
// together for reading; minute and hour buckets are appended once an hour.
const char* const kSchema = R"(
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
INSERT INTO tier VALUES('sample', 0), ('settled', 0), ('minute', 0), ('hour', 0);
)";

enum class TFileKind { New, Ours, Foreign };

uint32_t BigEndian32(const QByteArray& bytes, int offset)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = value << 8 | uint8_t(bytes[offset + i]);
    return value;
}

// Looks at the header before SQLite opens the file, because SQLite may write
// to any database it opens (recovery, checkpoints) and a file that is not
// ours has to stay as it is.
TFileKind InspectFile(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return TFileKind::New;
    if (!file.open(QIODevice::ReadOnly))
        throw EError(QStringLiteral("the file cannot be read (%1)").arg(file.errorString()));
    if (file.size() == 0)
        return TFileKind::New;
    const QByteArray header = file.read(100);
    if (header.size() < 100 || !header.startsWith(QByteArray("SQLite format 3\0", 16)))
        return TFileKind::Foreign;
    const uint32_t applicationId = BigEndian32(header, 68);
    const uint32_t schemaCookie = BigEndian32(header, 40);
    if (applicationId == kApplicationId)
        return TFileKind::Ours;
    // A start cut short between making the file and giving it its tables.
    if (applicationId == 0 && schemaCookie == 0)
        return TFileKind::New;
    return TFileKind::Foreign;
}

bool EndsHistory(int code)
{
    switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_READONLY:
        return true;
    default:
        return false;
    }
}

void BindTrip(TSqliteStatement& statement, int index, const std::optional<uint32_t>& value)
{
    if (value)
        statement.Bind(index, int64_t(*value));
    else
        statement.BindNull(index);
}

// A stored trip in microseconds; `scale` is 1000 for a file that still
// holds whole ms.
uint32_t TripOf(int64_t stored, int64_t scale)
{
    return uint32_t(std::clamp<int64_t>(stored * scale, 0, std::numeric_limits<uint32_t>::max()));
}

std::optional<uint32_t> TripColumn(const TSqliteStatement& statement, int column, int64_t scale)
{
    if (statement.IsNull(column))
        return std::nullopt;
    return TripOf(statement.Int(column), scale);
}

// Where each tier begins, in ms, always on a whole minute or hour: samples
// older than `sample` are gone, those older than `settled` are in the table
// `sample`, newer ones in `recent`; minute and hour buckets start at theirs.
struct TTiers {
    int64_t sample = 0, settled = 0, minute = 0, hour = 0;

    void Read(TSqliteStatement& statement)
    {
        while (statement.Step()) {
            const QString name = statement.Text(0);
            const int64_t start = statement.Int(1);
            if (name == QStringLiteral("sample"))
                sample = start;
            else if (name == QStringLiteral("settled"))
                settled = start;
            else if (name == QStringLiteral("minute"))
                minute = start;
            else if (name == QStringLiteral("hour"))
                hour = start;
        }
    }
};

// Makes one bucket at a time from samples in time order.
class TBucketMaker {
public:
    explicit TBucketMaker(int64_t length) : length_(length) {}
    // The bucket finished by this sample's arrival, if any.
    std::optional<TLatencyBucket> Add(int64_t time, bool lost, uint32_t trip)
    {
        std::optional<TLatencyBucket> finished;
        const int64_t start = FloorTo(time, length_);
        if (start != start_)
            finished = Finish();
        start_ = start;
        echoes_.AddSample(lost, trip);
        return finished;
    }
    std::optional<TLatencyBucket> Finish()
    {
        if (start_ == kNone)
            return std::nullopt;
        const TLatencyBucket bucket = echoes_.Finish(start_, length_);
        start_ = kNone;
        return bucket;
    }

private:
    static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
    int64_t length_;
    int64_t start_ = kNone;
    TBucketAccumulator echoes_;
};

} // namespace

struct THistoryStore::TItem {
    enum class TKind { Sample, ClearAddress, ClearAll };
    TKind kind = TKind::Sample;
    THistorySample sample; // the address alone for ClearAddress
};

// The writer's connection and everything only the writer thread touches.
struct THistoryStore::TWriter {
    TWriter(const QString& path, TFileKind kind);

    // One round in one transaction: the queued items; on a new minute the
    // recent echoes settled; on a new hour the hour that leaves the raw tier
    // made into minute and hour buckets, and every tier's old rows removed.
    // False when there was nothing to do.
    bool Tick(THistoryStore& store, std::vector<TItem>& items, int64_t now);
    // Reads the whole file once before the first write, so that damage past
    // the header stops history before anything is written to the file.
    void Check();
    // Turns a file of whole-ms trips into one of microseconds, in one
    // transaction, before anything else is written.
    void Upgrade();

    TSqliteConnection db;

private:
    void Prepare(TFileKind kind);
    int64_t IdOf(const QString& address);
    void Write(THistoryStore& store, const THistorySample& sample);
    void Settle(int64_t to);
    void Summarise(int64_t to, int64_t minuteCut, int64_t hourCut);
    void Cut(TSqliteStatement& remove, const char* tier, int64_t& from, int64_t to, int64_t unit);
    void ForgetIdleAddresses();
    void ClearAddress(const QString& address);
    void ClearAll();

    std::unique_ptr<TSqliteStatement> insertAddress_, insertRecent_, insertSample_, settle_, dropSettled_,
        selectSamples_, putMinute_, putHour_, deleteSamples_, deleteMinutes_, deleteHours_, setTier_,
        addressUsed_, deleteAddress_;

    QHash<QString, int64_t> ids_;
    TTiers tiers_;
};

THistoryStore::TWriter::TWriter(const QString& path, TFileKind kind)
    : db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX)
{
    sqlite3_busy_timeout(db.Handle(), kOpenBusyMs);
    Prepare(kind);
    const auto prepare = [this](const char* sql) { return std::make_unique<TSqliteStatement>(db, sql); };
    insertAddress_ = prepare("INSERT INTO address(text) VALUES(?1)");
    insertRecent_ = prepare("INSERT OR IGNORE INTO recent VALUES(?2, ?1, ?3)");
    insertSample_ = prepare("INSERT OR IGNORE INTO sample VALUES(?1, ?2, ?3)");
    settle_ = prepare("INSERT OR IGNORE INTO sample SELECT address, time, trip FROM recent WHERE time < ?1 "
                      "ORDER BY address, time");
    dropSettled_ = prepare("DELETE FROM recent WHERE time < ?1");
    selectSamples_ = prepare("SELECT time, trip FROM sample WHERE address = ?1 AND time >= ?2 AND time < ?3");
    putMinute_ = prepare("INSERT OR REPLACE INTO minute VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    putHour_ = prepare("INSERT OR REPLACE INTO hour VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    deleteSamples_ = prepare("DELETE FROM sample WHERE address = ?1 AND time < ?2");
    deleteMinutes_ = prepare("DELETE FROM minute WHERE address = ?1 AND start < ?2");
    deleteHours_ = prepare("DELETE FROM hour WHERE address = ?1 AND start < ?2");
    setTier_ = prepare("UPDATE tier SET start = ?2 WHERE name = ?1");
    addressUsed_ =
        prepare("SELECT EXISTS(SELECT 1 FROM sample WHERE address = ?1) OR EXISTS(SELECT 1 FROM minute "
                "WHERE address = ?1) OR EXISTS(SELECT 1 FROM hour WHERE address = ?1)");
    deleteAddress_ = prepare("DELETE FROM address WHERE id = ?1");

    TSqliteStatement addresses(db, "SELECT id, text FROM address");
    while (addresses.Step())
        ids_.insert(addresses.Text(1), addresses.Int(0));
    TSqliteStatement tiers(db, "SELECT name, start FROM tier");
    tiers_.Read(tiers);
    sqlite3_busy_timeout(db.Handle(), kWriteBusyMs);
}

void THistoryStore::TWriter::Prepare(TFileKind kind)
{
    if (db.ReadOnly())
        throw EError("the file cannot be written (it is read-only)");
    // The first read: a damaged, foreign or locked file shows here.
    const int64_t applicationId = db.QueryInt("PRAGMA application_id");
    if (applicationId == kApplicationId) {
        if (db.QueryInt("PRAGMA user_version") > kSchemaVersion)
            throw EError("the file was written by a newer version of Kelvaro");
    } else if (applicationId == 0 && kind == TFileKind::New &&
               db.QueryInt("SELECT count(*) FROM sqlite_schema") == 0) {
        // Pages freed by removals go back to the file system after a clear.
        db.Exec("PRAGMA auto_vacuum = INCREMENTAL");
        db.Exec("PRAGMA journal_mode = WAL");
        TSqliteTransaction transaction(db, "BEGIN IMMEDIATE");
        db.Exec(QStringLiteral("PRAGMA application_id = %1; PRAGMA user_version = %2;")
                    .arg(kApplicationId)
                    .arg(kSchemaVersion)
                    .toUtf8()
                    .constData());
        db.Exec(kSchema);
        transaction.Commit();
        // The header with our mark reaches the file itself at once, not only the log.
        db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } else {
        throw EError("the file is not a Kelvaro history database");
    }
    TSqliteStatement mode(db, "PRAGMA journal_mode = WAL");
    if (!mode.Step() || mode.Text(0) != QStringLiteral("wal"))
        throw EError("the file cannot be shared between writing and reading (no WAL mode)");
    mode.Reset();
    // In WAL mode NORMAL loses at most the last transactions on a power cut,
    // never the file.
    db.Exec("PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 8388608;");
}

void THistoryStore::TWriter::Check()
{
    TSqliteStatement check(db, "PRAGMA quick_check(1)");
    QString verdict = check.Step() ? check.Text(0) : QString();
    check.Reset();
    if (verdict != QStringLiteral("ok"))
        throw ESqlite(SQLITE_CORRUPT,
                      QStringLiteral("the file is damaged (%1)")
                          .arg(verdict.remove(QStringLiteral("*** in database main ***")).simplified()));
}

void THistoryStore::TWriter::Upgrade()
{
    if (db.QueryInt("PRAGMA user_version") != kWholeMsVersion)
        return;
    TSqliteTransaction transaction(db, "BEGIN IMMEDIATE");
    // Asked again under the lock: another Kelvaro on the same file may have
    // converted it meanwhile.
    if (db.QueryInt("PRAGMA user_version") == kWholeMsVersion) {
        db.Exec("UPDATE recent SET trip = trip * 1000; UPDATE sample SET trip = trip * 1000;"
                "UPDATE minute SET low = low * 1000, median = median * 1000, high = high * 1000;"
                "UPDATE hour SET low = low * 1000, median = median * 1000, high = high * 1000;");
        db.Exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion).toUtf8().constData());
    }
    transaction.Commit();
}

bool THistoryStore::TWriter::Tick(THistoryStore& store, std::vector<TItem>& items, int64_t now)
{
    const int64_t settleCut = FloorTo(now, kHistorySettleMs);
    // Whole hours only: the raw tier then always holds every sample of the
    // hours it reaches, and the buckets made from it are exact.
    const int64_t sampleCut = FloorTo(now - kSampleKeepMs, kHourMs);
    const int64_t minuteCut = FloorTo(now - kMinuteKeepMs, kHourMs);
    const int64_t hourCut = FloorTo(now - kHourKeepMs, kHourMs);
    if (items.empty() && settleCut <= tiers_.settled && sampleCut <= tiers_.sample &&
        minuteCut <= tiers_.minute && hourCut <= tiers_.hour)
        return false;

    bool clearedAll = false;
    TSqliteTransaction transaction(db, "BEGIN IMMEDIATE");
    for (const TItem& item : items) {
        switch (item.kind) {
        case TItem::TKind::Sample:
            Write(store, item.sample);
            break;
        case TItem::TKind::ClearAddress:
            ClearAddress(item.sample.address);
            break;
        case TItem::TKind::ClearAll:
            ClearAll();
            clearedAll = true;
            break;
        }
    }
    Settle(settleCut);
    if (sampleCut > tiers_.sample) {
        Settle(sampleCut); // only when the clock went back
        Summarise(sampleCut, std::max(minuteCut, tiers_.minute), std::max(hourCut, tiers_.hour));
    }
    Cut(*deleteSamples_, "sample", tiers_.sample, sampleCut, 1);
    Cut(*deleteMinutes_, "minute", tiers_.minute, minuteCut, kMinuteMs);
    const int64_t hourFrom = tiers_.hour;
    Cut(*deleteHours_, "hour", tiers_.hour, hourCut, kHourMs);
    if (tiers_.hour != hourFrom)
        ForgetIdleAddresses();
    transaction.Commit();
    if (clearedAll) {
        // The user cleared history to have the disk back.
        db.Exec("PRAGMA incremental_vacuum");
        db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    return true;
}

int64_t THistoryStore::TWriter::IdOf(const QString& address)
{
    const auto found = ids_.constFind(address);
    if (found != ids_.constEnd())
        return *found;
    insertAddress_->Bind(1, address).Run();
    const int64_t id = db.LastInsertId();
    ids_.insert(address, id);
    return id;
}

void THistoryStore::TWriter::Write(THistoryStore& store, const THistorySample& sample)
{
    // Its hour has been made into buckets and left the raw tier: a bucket
    // made again now would no longer be exact.
    if (sample.timeMs < tiers_.sample) {
        ++store.samplesDropped_;
        return;
    }
    const int64_t id = IdOf(sample.address);
    TSqliteStatement& insert = sample.timeMs < tiers_.settled ? *insertSample_ : *insertRecent_;
    insert.Bind(1, id).Bind(2, sample.timeMs);
    if (sample.lost)
        insert.BindNull(3);
    else
        insert.Bind(3, int64_t(sample.tripUs));
    insert.Run();
    if (db.Changes() > 0)
        ++store.samplesWritten_; // else the same address and millisecond again
}

void THistoryStore::TWriter::Settle(int64_t to)
{
    if (to <= tiers_.settled)
        return;
    settle_->Bind(1, to).Run();
    dropSettled_->Bind(1, to).Run();
    tiers_.settled = to;
    setTier_->Bind(1, QStringLiteral("settled")).Bind(2, to).Run();
}

void THistoryStore::TWriter::Summarise(int64_t to, int64_t minuteCut, int64_t hourCut)
{
    for (const int64_t id : std::as_const(ids_)) {
        TBucketMaker minutes(kMinuteMs), hours(kHourMs);
        const auto put = [id](TSqliteStatement& statement, const std::optional<TLatencyBucket>& bucket,
                              int64_t cut) {
            if (!bucket || bucket->startMs < cut)
                return;
            statement.Bind(1, id).Bind(2, bucket->startMs / bucket->lengthMs).Bind(3, bucket->count);
            statement.Bind(4, bucket->lost);
            BindTrip(statement, 5, bucket->minUs);
            BindTrip(statement, 6, bucket->medianUs);
            BindTrip(statement, 7, bucket->maxUs);
            statement.Run();
        };
        selectSamples_->Bind(1, id).Bind(2, tiers_.sample).Bind(3, to);
        while (selectSamples_->Step()) {
            const int64_t time = selectSamples_->Int(0);
            const bool lost = selectSamples_->IsNull(1);
            const uint32_t trip = lost ? 0 : TripOf(selectSamples_->Int(1), 1);
            put(*putMinute_, minutes.Add(time, lost, trip), minuteCut);
            put(*putHour_, hours.Add(time, lost, trip), hourCut);
        }
        put(*putMinute_, minutes.Finish(), minuteCut);
        put(*putHour_, hours.Finish(), hourCut);
    }
}

void THistoryStore::TWriter::Cut(TSqliteStatement& remove, const char* tier, int64_t& from, int64_t to,
                                 int64_t unit)
{
    if (to <= from)
        return;
    for (const int64_t id : std::as_const(ids_))
        remove.Bind(1, id).Bind(2, CeilDiv(to, unit)).Run();
    setTier_->Bind(1, QString::fromLatin1(tier)).Bind(2, to).Run();
    from = to;
}

void THistoryStore::TWriter::ForgetIdleAddresses()
{
    std::set<int64_t> recent;
    TSqliteStatement inRecent(db, "SELECT DISTINCT address FROM recent");
    while (inRecent.Step())
        recent.insert(inRecent.Int(0));
    for (auto it = ids_.begin(); it != ids_.end();) {
        bool used = recent.count(*it) > 0;
        if (!used) {
            addressUsed_->Bind(1, *it);
            used = addressUsed_->Step() && addressUsed_->Int(0) != 0;
            addressUsed_->Reset();
        }
        if (used) {
            ++it;
            continue;
        }
        deleteAddress_->Bind(1, *it).Run();
        it = ids_.erase(it);
    }
}

void THistoryStore::TWriter::ClearAddress(const QString& address)
{
    const auto found = ids_.constFind(address);
    if (found == ids_.constEnd())
        return;
    const int64_t id = *found;
    for (const char* sql : {"DELETE FROM recent WHERE address = ?1", "DELETE FROM sample WHERE address = ?1",
                            "DELETE FROM minute WHERE address = ?1", "DELETE FROM hour WHERE address = ?1",
                            "DELETE FROM address WHERE id = ?1"}) {
        TSqliteStatement remove(db, sql);
        remove.Bind(1, id).Run();
    }
    ids_.erase(found);
}

void THistoryStore::TWriter::ClearAll()
{
    db.Exec(
        "DELETE FROM recent; DELETE FROM sample; DELETE FROM minute; DELETE FROM hour; DELETE FROM address;");
    ids_.clear();
}

// The reading connection; used under readerMutex_ only.
struct THistoryStore::TReader {
    explicit TReader(const QString& path)
        : db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX), version(db, "PRAGMA user_version"),
          tiers(db, "SELECT name, start FROM tier"), addressId(db, "SELECT id FROM address WHERE text = ?1"),
          samples(
              db,
              "SELECT time, trip FROM sample WHERE address = ?1 AND time >= ?2 AND time < ?3 ORDER BY time"),
          recent(
              db,
              "SELECT time, trip FROM recent WHERE time >= ?2 AND time < ?3 AND address = ?1 ORDER BY time"),
          minutes(db, "SELECT start, count, lost, low, median, high FROM minute "
                      "WHERE address = ?1 AND start >= ?2 AND start < ?3 ORDER BY start"),
          hours(db, "SELECT start, count, lost, low, median, high FROM hour "
                    "WHERE address = ?1 AND start >= ?2 AND start < ?3 ORDER BY start"),
          addresses(db, "SELECT text FROM address ORDER BY text")
    {
        sqlite3_busy_timeout(db.Handle(), kReadBusyMs);
    }

    // Inside a read transaction: where the tiers begin, the address's id
    // (-1 without history) and what the stored trips are to be multiplied
    // by, as the writer may not have converted a file of whole ms yet.
    struct TSnapshot {
        int64_t id = -1;
        TTiers tiers;
        int64_t tripScale = 1;
    };
    TSnapshot Snapshot(const QString& address)
    {
        TSnapshot snapshot;
        if (version.Step() && version.Int(0) == kWholeMsVersion)
            snapshot.tripScale = 1000;
        version.Reset();
        snapshot.tiers.Read(tiers);
        if (addressId.Bind(1, address).Step())
            snapshot.id = addressId.Int(0);
        addressId.Reset();
        return snapshot;
    }

    // Calls `each(time, lost, trip)` for the samples in [from, to), oldest
    // first: the settled ones, then the recent ones.
    template <typename TEach> void EachSample(const TSnapshot& snapshot, int64_t from, int64_t to, TEach each)
    {
        if (snapshot.id < 0)
            return;
        const auto run = [&](TSqliteStatement& query, int64_t begin, int64_t end) {
            if (begin >= end)
                return;
            query.Bind(1, snapshot.id).Bind(2, begin).Bind(3, end);
            while (query.Step()) {
                const bool lost = query.IsNull(1);
                each(query.Int(0), lost, lost ? 0u : TripOf(query.Int(1), snapshot.tripScale));
            }
        };
        run(samples, from, std::min(to, snapshot.tiers.settled));
        run(recent, std::max(from, snapshot.tiers.settled), to);
    }

    // Calls `each(bucket)` for the stored buckets starting in [from, to).
    template <typename TEach>
    void EachBucket(THistoryTier tier, const TSnapshot& snapshot, int64_t from, int64_t to, TEach each)
    {
        const int64_t id = snapshot.id;
        if (id < 0 || from >= to)
            return;
        const int64_t length = tier == THistoryTier::Minute ? kMinuteMs : kHourMs;
        TSqliteStatement& query = tier == THistoryTier::Minute ? minutes : hours;
        query.Bind(1, id).Bind(2, CeilDiv(from, length)).Bind(3, CeilDiv(to, length));
        while (query.Step()) {
            TLatencyBucket bucket;
            bucket.startMs = query.Int(0) * length;
            bucket.lengthMs = length;
            bucket.count = uint32_t(query.Int(1));
            bucket.lost = uint32_t(query.Int(2));
            bucket.minUs = TripColumn(query, 3, snapshot.tripScale);
            bucket.medianUs = TripColumn(query, 4, snapshot.tripScale);
            bucket.maxUs = TripColumn(query, 5, snapshot.tripScale);
            each(bucket);
        }
    }

    TSqliteConnection db;
    TSqliteStatement version, tiers, addressId, samples, recent, minutes, hours, addresses;
};

THistoryStore::THistoryStore(const QString& path, TClock clock)
    : path_(path.isEmpty() ? DefaultPath() : path), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
    try {
        Open();
    } catch (const EError& error) {
        reader_.reset();
        writer_.reset();
        Fail(QString::fromUtf8(error.what()));
        return;
    }
    working_ = true;
    thread_ = std::thread([this] { WriterLoop(); });
}

THistoryStore::~THistoryStore()
{
    Close();
}

QString THistoryStore::DefaultPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/.local/share");
    return folder + QStringLiteral("/kelvaro/history.sqlite");
}

void THistoryStore::Open()
{
    const QString folder = QFileInfo(path_).absolutePath();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(folder).toStdString()),
                                        error);
    if (error)
        throw EError(QStringLiteral("the folder %1 cannot be made (%2)")
                         .arg(QDir::toNativeSeparators(folder), QString::fromStdString(error.message())));
    // SQLite needs its log and index files beside the database; without them
    // it would only say the file cannot be opened.
    if (access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        throw EError(QStringLiteral("the folder %1 cannot be written (%2)")
                         .arg(QDir::toNativeSeparators(folder), ErrnoText(errno)));
    const TFileKind kind = InspectFile(path_);
    if (kind == TFileKind::Foreign)
        throw EError("the file is not a Kelvaro history database");
    writer_ = std::make_unique<TWriter>(path_, kind);
    reader_ = std::make_unique<TReader>(path_);
}

int64_t THistoryStore::Now() const
{
    return clock_();
}

void THistoryStore::Fail(const QString& reason) const
{
    const QString message =
        QStringLiteral("History is off: %1: %2").arg(QDir::toNativeSeparators(path_), reason);
    TErrorHandler handler;
    {
        std::lock_guard lock(errorMutex_);
        working_ = false;
        if (!lastError_.isEmpty())
            return;
        lastError_ = message;
        handler = errorHandler_;
    }
    if (handler)
        handler(message);
}

QString THistoryStore::LastError() const
{
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

void THistoryStore::SetErrorHandler(TErrorHandler handler)
{
    QString known;
    {
        std::lock_guard lock(errorMutex_);
        errorHandler_ = handler;
        known = lastError_;
    }
    if (handler && !known.isEmpty())
        handler(known);
}

void THistoryStore::WriterLoop()
{
    using namespace std::chrono;
    const auto fail = [this](const EError& error) {
        writer_.reset();
        {
            std::lock_guard readerLock(readerMutex_);
            reader_.reset();
        }
        Fail(QString::fromUtf8(error.what()));
    };
    try {
        writer_->Check();
        writer_->Upgrade();
    } catch (const EError& error) {
        fail(error);
    }
    auto nextTick = steady_clock::now() + 1s;
    std::unique_lock lock(queueMutex_);
    for (;;) {
        wake_.wait_until(lock, nextTick, [&] {
            return stopping_ || flushWanted_ > flushDone_ || steady_clock::now() >= nextTick;
        });
        const uint64_t wanted = flushWanted_;
        const bool stop = stopping_;
        std::vector<TItem> items;
        items.swap(queue_);
        std::vector<std::function<void()>> cleared;
        cleared.swap(clearsDone_);
        lock.unlock();

        if (writer_) {
            const auto started = steady_clock::now();
            try {
                if (writer_->Tick(*this, items, Now()))
                    ++transactions_;
            } catch (const EError& error) {
                fail(error);
            }
            ++ticks_;
            const int64_t took = duration_cast<microseconds>(steady_clock::now() - started).count();
            if (took > longestTickUs_.load())
                longestTickUs_.store(took);
        }
        // Written, or failed and history is off: either way the clearings are over.
        for (const std::function<void()>& done : cleared)
            done();
        // Flushes aside, the next round comes a second after this one ended.
        nextTick = steady_clock::now() + 1s;

        lock.lock();
        flushDone_ = wanted;
        flushed_.notify_all();
        if (stop)
            break;
    }
    lock.unlock();
    writer_.reset();
}

void THistoryStore::Enqueue(TItem item)
{
    std::lock_guard lock(queueMutex_);
    if (stopping_)
        return;
    if (item.kind == TItem::TKind::Sample && queue_.size() >= kQueueLimit) {
        ++samplesDropped_;
        return;
    }
    queue_.push_back(std::move(item));
}

void THistoryStore::Add(const THistorySample& sample)
{
    if (!enabled_.load() || !working_.load())
        return;
    Enqueue(TItem{TItem::TKind::Sample, sample});
}

void THistoryStore::Flush()
{
    std::unique_lock lock(queueMutex_);
    if (stopping_ || !thread_.joinable())
        return;
    const uint64_t wanted = ++flushWanted_;
    wake_.notify_one();
    flushed_.wait(lock, [&] { return flushDone_ >= wanted; });
}

void THistoryStore::Ask(std::function<void()> question)
{
    std::lock_guard lock(questionsMutex_);
    questions_.push_back(std::move(question));
    if (!questionThread_.joinable()) {
        questionsEnd_ = false;
        questionThread_ = std::thread([this] {
            std::unique_lock lock(questionsMutex_);
            for (;;) {
                questionAsked_.wait(lock, [this] { return questionsEnd_ || !questions_.empty(); });
                if (questions_.empty())
                    return;
                std::function<void()> next = std::move(questions_.front());
                questions_.pop_front();
                lock.unlock();
                next();
                lock.lock();
            }
        });
    }
    questionAsked_.notify_one();
}

void THistoryStore::EndQuestions()
{
    std::thread ending;
    {
        std::lock_guard lock(questionsMutex_);
        questionsEnd_ = true;
        ending = std::move(questionThread_);
    }
    questionAsked_.notify_one();
    if (ending.joinable())
        ending.join();
}

void THistoryStore::Close()
{
    // A question may still be reading.
    EndQuestions();
    {
        std::lock_guard lock(queueMutex_);
        if (closed_)
            return;
        closed_ = true;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard readerLock(readerMutex_);
    reader_.reset();
    working_ = false;
}

void THistoryStore::Clear()
{
    if (!working_.load())
        return;
    Enqueue(TItem{TItem::TKind::ClearAll, {}});
    Flush();
}

void THistoryStore::Clear(const QString& address)
{
    if (!working_.load())
        return;
    THistorySample key;
    key.address = address;
    Enqueue(TItem{TItem::TKind::ClearAddress, key});
    Flush();
}

void THistoryStore::BeginClear(std::function<void()> done)
{
    BeginClear(TItem{TItem::TKind::ClearAll, {}}, std::move(done));
}

void THistoryStore::BeginClear(const QString& address, std::function<void()> done)
{
    THistorySample key;
    key.address = address;
    BeginClear(TItem{TItem::TKind::ClearAddress, key}, std::move(done));
}

void THistoryStore::BeginClear(TItem item, std::function<void()> done)
{
    if (working_.load()) {
        std::unique_lock lock(queueMutex_);
        if (!stopping_) {
            queue_.push_back(std::move(item));
            // Taken by the same round as the item.
            if (done)
                clearsDone_.push_back(std::move(done));
            // As a flush does: the user waits for it, not for the next round.
            ++flushWanted_;
            lock.unlock();
            wake_.notify_one();
            return;
        }
    }
    if (done)
        done();
}

THistoryCounters THistoryStore::Counters() const
{
    THistoryCounters counters;
    counters.transactions = transactions_.load();
    counters.samplesWritten = samplesWritten_.load();
    counters.samplesDropped = samplesDropped_.load();
    counters.ticks = ticks_.load();
    counters.longestTickUs = longestTickUs_.load();
    return counters;
}

template <typename TResult, typename TBody> TResult THistoryStore::Read(TBody body) const
{
    QString failure;
    {
        std::lock_guard lock(readerMutex_);
        if (!reader_ || !working_.load())
            return {};
        try {
            TSqliteTransaction transaction(reader_->db, "BEGIN");
            TResult result = body(*reader_);
            transaction.Commit();
            return result;
        } catch (const ESqlite& error) {
            // A busy file may be free at the next look; a damaged one is not.
            if (!EndsHistory(error.Code()))
                return {};
            failure = QString::fromUtf8(error.what());
            reader_.reset();
        }
    }
    Fail(failure);
    return {};
}

THistoryRange THistoryStore::Query(const QString& address, int64_t fromMs, int64_t toMs) const
{
    return Read<THistoryRange>([&](TReader& reader) {
        const TReader::TSnapshot snapshot = reader.Snapshot(address);
        const TTiers& tiers = snapshot.tiers;
        THistoryRange range;
        range.tier = fromMs >= tiers.sample   ? THistoryTier::Raw
                     : fromMs >= tiers.minute ? THistoryTier::Minute
                                              : THistoryTier::Hour;
        if (range.tier == THistoryTier::Raw) {
            reader.EachSample(snapshot, fromMs, toMs, [&](int64_t time, bool lost, uint32_t trip) {
                range.samples.append(THistorySample{{time, lost, trip}, address});
            });
            return range;
        }
        const int64_t length = range.tier == THistoryTier::Minute ? kMinuteMs : kHourMs;
        const int64_t first = FloorTo(fromMs, length);
        reader.EachBucket(range.tier, snapshot, first, std::min(toMs, tiers.sample),
                          [&](const TLatencyBucket& bucket) { range.buckets.append(bucket); });
        // Where the raw tier reaches, buckets are made from it as the writer
        // will make them: exact, and current up to the last echo written.
        TBucketMaker maker(length);
        const auto keep = [&](const std::optional<TLatencyBucket>& bucket) {
            if (bucket)
                range.buckets.append(*bucket);
        };
        reader.EachSample(snapshot, std::max(first, tiers.sample), toMs,
                          [&](int64_t time, bool lost, uint32_t trip) { keep(maker.Add(time, lost, trip)); });
        keep(maker.Finish());
        return range;
    });
}

QVector<TLatencyBucket> THistoryStore::Buckets(const QString& address, int64_t fromMs, int64_t toMs,
                                               int count) const
{
    if (count <= 0 || toMs <= fromMs)
        return {};
    const int64_t width = CeilDiv(toMs - fromMs, count);
    return Read<QVector<TLatencyBucket>>([&](TReader& reader) {
        const TReader::TSnapshot snapshot = reader.Snapshot(address);
        const TTiers& tiers = snapshot.tiers;
        std::vector<TBucketAccumulator> columns(count);
        const auto columnOf = [&](int64_t time) -> TBucketAccumulator& {
            return columns[(time - fromMs) / width];
        };
        const auto addBucket = [&](const TLatencyBucket& bucket) {
            columnOf(bucket.startMs).AddBucket(bucket);
        };
        // Each point of the range from the finest tier that holds it.
        reader.EachBucket(THistoryTier::Hour, snapshot, fromMs, std::min(toMs, tiers.minute), addBucket);
        reader.EachBucket(THistoryTier::Minute, snapshot, std::max(fromMs, tiers.minute),
                          std::min(toMs, tiers.sample), addBucket);
        reader.EachSample(
            snapshot, std::max(fromMs, tiers.sample), toMs,
            [&](int64_t time, bool lost, uint32_t trip) { columnOf(time).AddSample(lost, trip); });
        QVector<TLatencyBucket> buckets;
        buckets.reserve(count);
        for (int i = 0; i < count; ++i)
            buckets.append(columns[i].Finish(fromMs + i * width, width));
        return buckets;
    });
}

QVector<THistorySample> THistoryStore::Samples(const QString& address, int64_t fromMs, int64_t toMs) const
{
    return Read<QVector<THistorySample>>([&](TReader& reader) {
        QVector<THistorySample> samples;
        reader.EachSample(reader.Snapshot(address), fromMs, toMs,
                          [&](int64_t time, bool lost, uint32_t trip) {
                              samples.append(THistorySample{{time, lost, trip}, address});
                          });
        return samples;
    });
}

QStringList THistoryStore::Addresses() const
{
    return Read<QStringList>([](TReader& reader) {
        QStringList addresses;
        while (reader.addresses.Step())
            addresses.append(reader.addresses.Text(0));
        return addresses;
    });
}

} // namespace kelvaro
