#include "board/PathFigures.h"

#include <algorithm>
#include <cmath>

namespace kelvaro {

double THopFigures::LossPercent() const
{
    return Sent == 0 ? 0.0 : 100.0 * double(Sent - Received) / double(Sent);
}

double THopFigures::DeviationUs() const
{
    return Received < 2 ? 0.0 : std::sqrt(SquaresUs / double(Received - 1));
}

void TTripRing::Add(std::optional<uint32_t> tripUs)
{
    trips_[next_] = tripUs ? std::min(*tripUs, kLost - 1) : kLost;
    next_ = (next_ + 1) % kCapacity;
    size_ = std::min(size_ + 1, kCapacity);
}

std::optional<TRouteChange> TPathFigures::Apply(const TPathEvent& event)
{
    auto at = std::lower_bound(hops_.begin(), hops_.end(), event.Hop,
                               [](const THopFigures& hop, int32_t number) { return hop.Hop < number; });
    if (at == hops_.end() || at->Hop != event.Hop) {
        at = hops_.insert(at, THopFigures{});
        at->Hop = event.Hop;
    }
    THopFigures& hop = *at;
    hop.Destination = event.Destination;
    ++hop.Sent;
    std::optional<TRouteChange> change;
    if (!event.From.isEmpty()) {
        if (!hop.Address.isEmpty() && hop.Address != event.From) {
            change = TRouteChange{hop.Hop, hop.Address, event.From};
            hop.PreviousAddress = hop.Address;
        }
        if (hop.Address != event.From || !event.Name.isEmpty())
            hop.Name = event.Name;
        hop.Address = event.From;
    }
    hop.Recent.Add(event.Lost ? std::nullopt : std::optional<uint32_t>(event.TripUs));
    if (event.Lost)
        return change;
    ++hop.Received;
    const uint32_t trip = event.TripUs;
    hop.LastUs = trip;
    hop.BestUs = hop.Received == 1 ? trip : std::min(hop.BestUs, trip);
    hop.WorstUs = std::max(hop.WorstUs, trip);
    // Welford: no sum of squares of large numbers to lose the digits of a
    // small spread.
    const double delta = double(trip) - hop.MeanUs;
    hop.MeanUs += delta / double(hop.Received);
    hop.SquaresUs += delta * (double(trip) - hop.MeanUs);
    return change;
}

void TPathFigures::Reset()
{
    for (THopFigures& hop : hops_) {
        THopFigures zeroed;
        zeroed.Hop = hop.Hop;
        zeroed.Destination = hop.Destination;
        zeroed.Address = hop.Address;
        zeroed.Name = hop.Name;
        hop = zeroed;
    }
}

QString RouteChangeLine(const TRouteChange& change)
{
    return QStringLiteral("Hop %1 now answers from %2 (was %3).").arg(change.Hop).arg(change.Now, change.Was);
}

QString TripText(double microseconds)
{
    const double ms = microseconds / 1000.0;
    return QString::number(ms, 'f', ms < 10.0 ? 2 : 1);
}

} // namespace kelvaro
