#pragma once
// The path run: traces the route as the trace-route run does, then sends one
// echo to every hop each interval, without end, so that every hop's loss and
// trip times can be counted. Each echo is one TPathEvent to the path sink,
// a cycle's answers posted together; the run's lines (errors) go to its run
// sink as any run's do.
#include "probe/PathEvents.h"
#include "probe/TMyThread.h"

#include <QHash>

#include <memory>

namespace kelvaro {

class TPathThread : public TMyThread {
public:
    // A cycle's answers mostly come within a millisecond of each other:
    // those that come within this many ms of the first are posted together,
    // and a silent hop's time-out is posted when it ends.
    static constexpr int kGatherMs = 100;

    TPathThread(TRunOrder order, std::shared_ptr<TPathSink> pathSink);

protected:
    asio::awaitable<void> Execute() override;
    // A number per hop: a cycle's echoes wait together, and a router that
    // quotes no more than the echo's first eight bytes (as RFC 792 asks)
    // names its hop by the sequence number alone.
    quint32 NumbersHeld() const override;

private:
    struct TProbed {
        TPathEvent event;
        bool reached = false; // the destination answered
        bool refused = false; // an answer that ends the route there
    };
    // One echo with this hop's time to live, as an event.
    asio::awaitable<TProbed> Probe(TIpAddress target, int hop, bool destination);
    struct TGathered;
    // The same, gathered with the cycle's other answers as it ends.
    asio::awaitable<void> ProbeAndGather(TIpAddress target, int hop, bool destination,
                                         std::shared_ptr<TGathered> gathered);
    // One echo to every hop, all at once, and back when all have ended.
    asio::awaitable<void> Cycle(int length);
    asio::awaitable<QString> HostName(const QString& address);

    std::shared_ptr<TPathSink> pathSink_;
    QHash<QString, QString> names_; // loop: every address looked up once
};

} // namespace kelvaro
