#pragma once
// The path run: traces the route as the trace-route run does, then sends one
// echo to every hop each interval, without end, so that every hop's loss and
// trip times can be counted. Each echo is one TPathEvent to the path sink;
// the run's lines (errors) go to its run sink as any run's do.
#include "probe/PathEvents.h"
#include "probe/TMyThread.h"

#include <QHash>

#include <memory>

namespace kelvaro {

class TPathThread : public TMyThread {
public:
    TPathThread(TRunOrder order, std::shared_ptr<TPathSink> pathSink);

protected:
    asio::awaitable<void> Execute() override;

private:
    // One echo with this hop's time to live, as an event.
    asio::awaitable<TPathEvent> Probe(int hop, bool destination, bool& reached, bool& refused);
    asio::awaitable<QString> HostName(const QString& address);

    std::shared_ptr<TPathSink> pathSink_;
    QHash<QString, QString> names_; // loop: every address looked up once
};

} // namespace kelvaro
