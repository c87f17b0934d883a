/*
 * Turns echo events into counts kept per target and per address the echo went to, and writes them
 * out as metric families when a scrape asks. Count finds or makes the series through SeriesOf and
 * changes it under the mutex; Expose holds the same mutex while it walks the series, so a scrape
 * sees whole events. The engine's own counters are read through an atomic pointer once that lock
 * is released. Forget drops a target, and an event that still comes for it afterwards starts again
 * from zero.
 */
#include "agent/AgentMetrics.h"

#include "platform/IpAddress.h"

namespace kelvaro {

namespace {

using prometheus::MetricType;

std::string Utf8(const QString& text)
{
    return text.toStdString();
}

// Empty when the text is no address, as for an echo that never got one; the family label is then
// empty too.
QString FamilyName(const QString& ip)
{
    const std::optional<TIpAddress> address = TIpAddress::FromText(ip.toStdString());
    if (!address)
        return {};
    return address->IsV6() ? QStringLiteral("ipv6") : QStringLiteral("ipv4");
}

prometheus::Labels LabelsOf(const TAgentTarget& target, const QString& ip)
{
    return {{"target", Utf8(target.Address)},
            {"ip", Utf8(ip)},
            {"category", Utf8(target.Category)},
            {"family", Utf8(FamilyName(ip))}};
}

// The families by name, help and type, in the order a scrape shows them.
struct TFamilyText {
    std::string name;
    std::string help;
    MetricType type;
};
const TFamilyText kRequests{
    "kelvaro_echo_requests_total",
    "Echo requests made, those that could not go out (a name that does not resolve) included.",
    MetricType::Counter};
const TFamilyText kReplies{"kelvaro_echo_replies_total", "Echo replies received in time.",
                           MetricType::Counter};
const TFamilyText kFailures{
    "kelvaro_echo_failures_total",
    "Echo requests without a reply, by reason: timeout, unreachable (with the ICMP code), "
    "unresolved (the name did not resolve) or other.",
    MetricType::Counter};
const TFamilyText kLastTrip{"kelvaro_echo_last_round_trip_seconds",
                            "Round trip of the latest echo answered, in seconds.", MetricType::Gauge};
const TFamilyText kAnswered{"kelvaro_echo_answered", "Whether the latest echo was answered (1) or not (0).",
                            MetricType::Gauge};
const TFamilyText kBuild{"kelvaro_build_info", "The agent's version, as a label; always 1.",
                         MetricType::Gauge};
const TFamilyText kTrips{"kelvaro_echo_round_trip_seconds", "Round trip of the echoes answered, in seconds.",
                         MetricType::Histogram};
const TFamilyText kPacketsRead{"kelvaro_engine_packets_read_total",
                               "ICMP packets the engine read, answers to other programs included.",
                               MetricType::Counter};
const TFamilyText kEchoes{"kelvaro_engine_echoes_total", "Echo requests the engine sent.",
                          MetricType::Counter};

void Open(TMetricsSink& sink, const TFamilyText& family)
{
    sink.Family(family.name, family.help, family.type);
}

} // namespace

// The bound doubles after it is pushed, so the last of the 20 is 50 µs × 2^19 = 26.2144 s.
std::vector<double> TripBuckets()
{
    std::vector<double> bounds;
    double bound = 50e-6;
    for (int i = 0; i < 20; ++i, bound *= 2)
        bounds.push_back(bound);
    return bounds;
}

struct TAgentMetrics::TSeries {
    // In the initializer the outer name is the member and the inner one the parameter.
    explicit TSeries(const prometheus::Labels& labels) : labels(labels) {}
    struct TFailure {
        TSeriesLabels labels;
        double count = 0;
    };
    TSeriesLabels labels;
    double requests = 0;
    double replies = 0;
    // Absent until the series has them: no trip before the first reply, and
    // neither gauge once the name moved to another address.
    std::optional<double> answered;
    std::optional<double> lastTrip;
    std::vector<std::uint64_t> trips; // per bucket, from the first reply on
    double tripSum = 0;
    std::map<std::pair<std::string, int>, TFailure> failures; // by reason and code
};

// One series per address the target went to, the empty address included; currentIp is the address
// of the latest event counted.
struct TAgentMetrics::TTarget {
    std::map<QString, TSeries> byIp;
    QString currentIp;
};

TAgentMetrics::TAgentMetrics(const QString& version)
    : bounds_(TripBuckets()), build_(prometheus::Labels{{"version", Utf8(version)}})
{
}

// Defined here because the map's unique_ptr needs the complete TTarget to delete it, and the
// header only declares it.
TAgentMetrics::~TAgentMetrics() = default;

void TAgentMetrics::Expose(TMetricsSink& sink) const
{
    {
        const std::lock_guard lock(mutex_);
        // Every family walks the same series in the same order: target, then
        // the address it went to.
        std::vector<const TSeries*> all;
        // One address per target is the usual case; a target with more makes the vector grow. The
        // pointers hold because the map cannot change while the lock is held.
        all.reserve(targets_.size());
        for (const auto& [target, entry] : targets_)
            for (const auto& [ip, series] : entry->byIp)
                all.push_back(&series);
        auto each = [&all](auto&& show) {
            for (const TSeries* series : all)
                show(*series);
        };
        Open(sink, kRequests);
        each([&](const TSeries& series) { sink.Sample(series.labels, series.requests); });
        Open(sink, kReplies);
        each([&](const TSeries& series) { sink.Sample(series.labels, series.replies); });
        // A family is opened even when no series has a sample for it.
        Open(sink, kFailures);
        each([&](const TSeries& series) {
            for (const auto& [key, failure] : series.failures)
                sink.Sample(failure.labels, failure.count);
        });
        Open(sink, kLastTrip);
        each([&](const TSeries& series) {
            if (series.lastTrip)
                sink.Sample(series.labels, *series.lastTrip);
        });
        Open(sink, kAnswered);
        each([&](const TSeries& series) {
            if (series.answered)
                sink.Sample(series.labels, *series.answered);
        });
        Open(sink, kBuild);
        sink.Sample(build_, 1);
        Open(sink, kTrips);
        each([&](const TSeries& series) {
            if (!series.trips.empty())
                sink.Histogram(series.labels, bounds_, series.trips, series.tripSum);
        });
    }
    // Loaded once, so that the test and the use see the same pointer. While no engine is set, both
    // engine families are left out.
    if (const TProbeEngine* engine = engine_.load()) {
        const TEngineCounters counters = engine->Counters();
        Open(sink, kPacketsRead);
        sink.Sample({}, static_cast<double>(counters.packetsRead));
        Open(sink, kEchoes);
        sink.Sample({}, static_cast<double>(counters.echoesSent));
    }
}

// The caller holds mutex_, and uses the reference only under it, since Forget destroys the series.
// A target or address seen for the first time gets its entry here.
TAgentMetrics::TSeries& TAgentMetrics::SeriesOf(const TAgentTarget& target, const QString& ip)
{
    std::unique_ptr<TTarget>& entry = targets_[target];
    if (!entry)
        entry = std::make_unique<TTarget>();
    // An event without an address counts as a move as well: after a reply from A, an unresolved
    // name takes A's two gauges out of the exposition, while A's requests, replies and trips stay.
    if (entry->currentIp != ip) {
        // A name that moved: what the old address answered last no longer
        // says anything about the target; its counts stay.
        if (const auto old = entry->byIp.find(entry->currentIp); old != entry->byIp.end()) {
            old->second.answered.reset();
            old->second.lastTrip.reset();
        }
        entry->currentIp = ip;
    }
    auto it = entry->byIp.find(ip);
    if (it == entry->byIp.end())
        it = entry->byIp.emplace(ip, TSeries(LabelsOf(target, ip))).first;
    return it->second;
}

// Each event that is not the end of a run adds one to requests and one to either replies or a
// single failure entry, so within a series requests equal replies plus all failures.
void TAgentMetrics::Count(const TAgentTarget& target, const TRunEvent& event)
{
    if (event.Finished)
        return;
    // An event without an echo is counted under the empty address.
    const QString ip = event.Echo ? event.Echo->Target : QString();
    const std::lock_guard lock(mutex_);
    TSeries& series = SeriesOf(target, ip);
    ++series.requests;
    const bool answered = event.Echo && !event.Echo->Lost;
    series.answered = answered ? 1 : 0;
    if (answered) {
        // Microseconds to seconds: 1500 µs gives 0.0015, which lies between the bounds 0.0008 and
        // 0.0016.
        const double seconds = event.Echo->TripUs / 1e6;
        ++series.replies;
        // The slots must exist before one is indexed. The one beyond the bounds is for trips
        // longer than the last, so 20 bounds make 21 slots.
        if (series.trips.empty())
            series.trips.resize(bounds_.Bounds().size() + 1);
        ++series.trips[bounds_.Bucket(seconds)];
        series.tripSum += seconds;
        series.lastTrip = seconds;
        return;
    }
    std::string reason = "other";
    // Stands for "no code"; 0 is a real ICMP code and must still get its label, hence the test for
    // >= 0 below.
    int code = -1;
    if (event.Unresolved) {
        reason = "unresolved";
    } else if (event.Echo) {
        switch (event.Echo->Kind) {
        case TReplyStatusTypes::rsTimeOut:
        case TReplyStatusTypes::rsEcho: // a reply without bytes counts as none
            reason = "timeout";
            break;
        case TReplyStatusTypes::rsErrorUnreachable:
            reason = "unreachable";
            code = event.Echo->Code;
            break;
        default:
            break;
        }
    }
    // Labels are built only for the first failure of a reason and code. An unreachable with code 1
    // is kept under {"unreachable", 1} and shows reason="unreachable" and code="1" beside the
    // series' own labels; a timeout has no code label.
    auto failure = series.failures.find({reason, code});
    if (failure == series.failures.end()) {
        prometheus::Labels labels = LabelsOf(target, ip);
        labels["reason"] = reason;
        if (code >= 0)
            labels["code"] = std::to_string(code);
        failure =
            series.failures.emplace(std::pair{reason, code}, TSeries::TFailure{TSeriesLabels(labels)}).first;
    }
    ++failure->second.count;
}

// Erasing the entry takes the series of all the target's addresses with it, not just the current
// one.
void TAgentMetrics::Forget(const TAgentTarget& target)
{
    const std::lock_guard lock(mutex_);
    targets_.erase(target);
}

} // namespace kelvaro
