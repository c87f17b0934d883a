#include "agent/AgentPathMetrics.h"

#include "agent/AgentMetrics.h"
#include "platform/IpAddress.h"

#include <optional>
#include <string>
#include <tuple>

namespace kelvaro {

namespace {

// "ipv4" or "ipv6" for an address text; empty for anything else.
QString FamilyOf(const QString& text)
{
    const std::optional<TIpAddress> address = TIpAddress::FromText(text.toStdString());
    return !address ? QString() : address->IsV6() ? QStringLiteral("ipv6") : QStringLiteral("ipv4");
}

// The target's echoes reached it: the destination's own reply.
bool Reached(const TPathEvent& event)
{
    return event.Destination && !event.Lost && event.Kind == TReplyStatusTypes::rsEcho;
}

} // namespace

struct TAgentPathMetrics::TSeries {
    prometheus::Labels labels;
    prometheus::Counter* requests = nullptr;
    prometheus::Counter* replies = nullptr;
    prometheus::Histogram* trips = nullptr;
    prometheus::Gauge* lastTrip = nullptr;
    QDateTime lastCounted;
};

struct TAgentPathMetrics::TPath {
    using TKey = std::tuple<int32_t, QString, QString>; // hop, the target's ip, the hop's

    struct THop {
        QString address; // answering now; empty while nobody has
        std::optional<TKey> current;
    };

    // The target's own labels: an address target's from the start; a name's
    // from its destination's reply, so the trace waits for its last row.
    std::optional<QString> ip;
    QString family;
    bool named = false;
    std::vector<TPathEvent> waiting;
    std::map<int32_t, THop> hops;
    std::map<TKey, TSeries> series;
};

TAgentPathMetrics::TAgentPathMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      requests_(prometheus::BuildCounter()
                    .Name("kelvaro_path_hop_requests_total")
                    .Help("Echo requests sent with the hop's time to live; one nobody answered counts to the "
                          "address that answered the hop last.")
                    .Register(*registry_)),
      replies_(prometheus::BuildCounter()
                   .Name("kelvaro_path_hop_replies_total")
                   .Help("Echo requests the hop answered in time: a router's time exceeded, the "
                         "destination's echo reply.")
                   .Register(*registry_)),
      trips_(prometheus::BuildHistogram()
                 .Name("kelvaro_path_hop_round_trip_seconds")
                 .Help("Round trip of the echoes the hop answered, in seconds.")
                 .Register(*registry_)),
      lastTrip_(prometheus::BuildGauge()
                    .Name("kelvaro_path_hop_last_round_trip_seconds")
                    .Help("Round trip of the latest echo the hop answered from this address, in seconds.")
                    .Register(*registry_))
{
}

TAgentPathMetrics::~TAgentPathMetrics() = default;

std::vector<prometheus::MetricFamily> TAgentPathMetrics::Collect() const
{
    const std::lock_guard lock(mutex_);
    return registry_->Collect();
}

void TAgentPathMetrics::Count(const TAgentTarget& target, const TPathEvent& event)
{
    const std::lock_guard lock(mutex_);
    std::unique_ptr<TPath>& entry = paths_[target];
    if (!entry) {
        entry = std::make_unique<TPath>();
        if (const std::optional<TIpAddress> address = TIpAddress::FromText(target.Address.toStdString())) {
            entry->ip = address->Text();
            entry->family = FamilyOf(*entry->ip);
        } else {
            entry->named = true;
        }
    }
    TPath& path = *entry;
    if (!path.ip) {
        // A hop again: the rest of a trace was cut off, and a new one begins.
        if (!path.waiting.empty() && event.Hop <= path.waiting.back().Hop)
            path.waiting.clear();
        path.waiting.push_back(event);
        if (!event.Destination)
            return;
        // A destination that did not answer leaves the address unknown; the
        // hops that answered still tell the family.
        path.ip = Reached(event) ? event.From : QString();
        for (const TPathEvent& traced : path.waiting)
            if (path.family.isEmpty())
                path.family = FamilyOf(traced.From);
        for (const TPathEvent& traced : path.waiting)
            Apply(target, path, traced);
        path.waiting.clear();
    } else {
        // A name that moved: its hops count under the new address from now on.
        if (path.named && Reached(event) && event.From != *path.ip) {
            path.ip = event.From;
            path.family = FamilyOf(event.From);
        }
        Apply(target, path, event);
    }
    // Once a round, at its last row.
    if (event.Destination)
        Sweep(path, event.At);
}

void TAgentPathMetrics::Apply(const TAgentTarget& target, TPath& path, const TPathEvent& event)
{
    TPath::THop& hop = path.hops[event.Hop];
    if (!event.From.isEmpty())
        hop.address = event.From;
    const TPath::TKey key{event.Hop, *path.ip, hop.address};
    if (hop.current && *hop.current != key) {
        // What another address answered last says nothing of the hop now;
        // its counts stay while they linger.
        if (const auto old = path.series.find(*hop.current);
            old != path.series.end() && old->second.lastTrip) {
            lastTrip_.Remove(old->second.lastTrip);
            old->second.lastTrip = nullptr;
        }
    }
    hop.current = key;
    TSeries& series = path.series[key];
    if (series.labels.empty()) {
        series.labels = {{"target", target.Address.toStdString()},    {"ip", path.ip->toStdString()},
                         {"category", target.Category.toStdString()}, {"family", path.family.toStdString()},
                         {"hop", std::to_string(event.Hop)},          {"hop_ip", hop.address.toStdString()}};
        // Both counters from the first echo on, so that a loss rate has both sides.
        series.requests = &requests_.Add(series.labels);
        series.replies = &replies_.Add(series.labels);
    }
    series.lastCounted = event.At;
    series.requests->Increment();
    if (event.Lost)
        return;
    const double seconds = event.TripUs / 1e6;
    series.replies->Increment();
    if (!series.trips)
        series.trips = &trips_.Add(series.labels, TripBuckets());
    series.trips->Observe(seconds);
    if (!series.lastTrip)
        series.lastTrip = &lastTrip_.Add(series.labels);
    series.lastTrip->Set(seconds);
}

void TAgentPathMetrics::Remove(TSeries& series)
{
    requests_.Remove(series.requests);
    replies_.Remove(series.replies);
    if (series.trips)
        trips_.Remove(series.trips);
    if (series.lastTrip)
        lastTrip_.Remove(series.lastTrip);
}

void TAgentPathMetrics::Sweep(TPath& path, const QDateTime& now)
{
    const QDateTime oldest = now.addSecs(-kPathSeriesLingerS);
    for (auto it = path.series.begin(); it != path.series.end();) {
        if (it->second.lastCounted >= oldest) {
            ++it;
            continue;
        }
        Remove(it->second);
        const int32_t hop = std::get<0>(it->first);
        if (const auto at = path.hops.find(hop); at != path.hops.end() && at->second.current == it->first)
            path.hops.erase(at);
        it = path.series.erase(it);
    }
}

void TAgentPathMetrics::Forget(const TAgentTarget& target)
{
    const std::lock_guard lock(mutex_);
    const auto it = paths_.find(target);
    if (it == paths_.end())
        return;
    for (auto& [key, series] : it->second->series)
        Remove(series);
    paths_.erase(it);
}

} // namespace kelvaro
