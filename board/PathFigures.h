#pragma once
// Every hop's figures of a path run, kept in the main thread from the run's
// events: loss, echoes sent and answered, the last, best, average and worst
// trip and their standard deviation (the jitter), and which address answers.
// One object serves the window, its export and any other display.
#include "probe/PathEvents.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelvaro {

// A hop's last trips, oldest first, for its small graph: a ring of fixed
// size, so a path measured for days holds no more than the last minutes.
class TTripRing {
public:
    static constexpr int kCapacity = 100;

    // The trip in microseconds, or nothing for a lost echo.
    void Add(std::optional<uint32_t> tripUs);
    int Size() const { return size_; }
    // 0 is the oldest held.
    bool LostAt(int index) const { return trips_[Slot(index)] == kLost; }
    uint32_t TripAt(int index) const { return trips_[Slot(index)]; }

private:
    // No echo takes 71 minutes: the largest value stands for a lost one.
    static constexpr uint32_t kLost = UINT32_MAX;
    int Slot(int index) const { return (next_ + kCapacity - size_ + index) % kCapacity; }

    std::array<uint32_t, kCapacity> trips_{};
    int next_ = 0;
    int size_ = 0;
};

struct THopFigures {
    int32_t Hop = 0;
    bool Destination = false;
    QString Address;         // the one that answered last; empty while none has
    QString Name;            // its host name, if looked up and found
    QString PreviousAddress; // the one that answered before it changed; empty if it never did
    uint32_t Sent = 0;
    uint32_t Received = 0;
    uint32_t LastUs = 0; // the figures of trips, in microseconds, of answered echoes only
    uint32_t BestUs = 0;
    uint32_t WorstUs = 0;
    double MeanUs = 0;
    double SquaresUs = 0; // Welford's sum of squared differences from the mean
    TTripRing Recent;     // answered and lost echoes alike

    double LossPercent() const;
    // The sample's standard deviation; 0 under two trips.
    double DeviationUs() const;
};

// A hop answering from another address than before.
struct TRouteChange {
    int32_t Hop = 0;
    QString Was;
    QString Now;
};

// The route log's line for the change.
QString RouteChangeLine(const TRouteChange& change);

class TPathFigures {
public:
    // Counts one echo; a hop seen for the first time gets its row, in hop order.
    std::optional<TRouteChange> Apply(const TPathEvent& event);
    // Zeroes the figures and forgets the recent trips; the rows and who answers stay.
    void Reset();
    const std::vector<THopFigures>& Hops() const { return hops_; }

private:
    std::vector<THopFigures> hops_;
};

// A trip in milliseconds as the path shows it: hundredths under 10 ms,
// where they tell hops apart, tenths above.
QString TripText(double microseconds);

} // namespace kelvaro
