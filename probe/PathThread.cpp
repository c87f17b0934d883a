#include "probe/PathThread.h"

#include "platform/Error.h"
#include "probe/RunMessages.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelvaro {

TPathThread::TPathThread(TRunOrder order, std::shared_ptr<TPathSink> pathSink)
    : TMyThread(std::move(order)), pathSink_(std::move(pathSink))
{
}

asio::awaitable<QString> TPathThread::HostName(const QString& address)
{
    if (!Order().ResolveNames || address.isEmpty())
        co_return QString();
    const auto known = names_.constFind(address);
    if (known != names_.cend())
        co_return *known;
    // co_await stays a statement of its own: g++ 12 mishandles it inside
    // larger expressions.
    const QString text = co_await NameText(address);
    const QString name = text.mid(1, text.size() - 2); // without its brackets
    names_.insert(address, name);
    co_return name;
}

asio::awaitable<TPathEvent> TPathThread::Probe(int hop, bool destination, bool& reached, bool& refused)
{
    const TReplyStatus reply = co_await Ping(hop);
    using enum TReplyStatusTypes;
    TPathEvent event;
    event.At = QDateTime::currentDateTimeUtc();
    event.Hop = hop;
    event.Destination = destination;
    event.Kind = reply.ReplyStatusType;
    event.Code = reply.MsgCode;
    event.TripUs = reply.UsRoundTripTime;
    if (reply.ReplyStatusType != rsTimeOut) {
        event.From = reply.FromIpAddress;
        const QString name = co_await HostName(event.From);
        event.Name = name;
    }
    // Only an echo reply or a time exceeded says the hop passed the echo on
    // or took it; anything else (unreachable, refused) is the route's end.
    event.Lost = reply.ReplyStatusType != rsEcho && reply.ReplyStatusType != rsErrorTTLExceeded;
    // As the trace-route run tells it: a name never equals the replying
    // address; the address it resolved to for this echo does.
    reached = reply.ReplyStatusType == rsEcho &&
              (reply.FromIpAddress == Order().Address || reply.From == LastTarget());
    refused = reply.ReplyStatusType != rsTimeOut && event.Lost;
    co_return event;
}

asio::awaitable<void> TPathThread::Execute()
{
    const int hopLimit = std::max(Order().HopLimit, 1);
    try {
        // The trace: the echoes count, but only the hops of the route show,
        // so they are held until its length is known.
        std::vector<TPathEvent> traced;
        int lastAnswered = 0;
        int endedAt = 0;
        // Past this many silent hops in a row the route is taken to end, as
        // mtr's "max unknown" does: a target that never answers would hold
        // the trace for a time-out per hop up to the limit.
        constexpr int kSilentHopsToEnd = 5;
        for (int hop = 1; hop <= hopLimit && endedAt == 0 && hop - lastAnswered <= kSilentHopsToEnd; ++hop) {
            bool reached = false;
            bool refused = false;
            TPathEvent event = co_await Probe(hop, false, reached, refused);
            if (!event.From.isEmpty())
                lastAnswered = hop;
            if (reached || refused)
                endedAt = hop;
            traced.push_back(std::move(event));
        }
        // Up to the hop that was reached or refused the echo; when neither
        // came, one row past the last hop that answered, for the destination
        // that does not.
        const int length = endedAt != 0 ? endedAt : std::min(lastAnswered + 1, hopLimit);
        for (TPathEvent& event : traced) {
            if (event.Hop > length)
                break;
            event.Destination = event.Hop == length;
            pathSink_->Post(std::move(event));
        }
        for (;;) {
            co_await Pause(Order().Interval);
            for (int hop = 1; hop <= length; ++hop) {
                bool reached = false;
                bool refused = false;
                TPathEvent event = co_await Probe(hop, hop == length, reached, refused);
                pathSink_->Post(std::move(event));
            }
        }
    } catch (const EError& e) {
        Message = TerminatingErrorMessage(e);
        Failed = true;
        PostLine();
    }
}

} // namespace kelvaro
