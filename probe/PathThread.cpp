#include "probe/PathThread.h"

#include "platform/Error.h"
#include "probe/RunMessages.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace kelvaro {

TPathThread::TPathThread(TRunOrder order, std::shared_ptr<TPathSink> pathSink)
    : TMyThread(std::move(order)), pathSink_(std::move(pathSink))
{
}

quint32 TPathThread::NumbersHeld() const
{
    return static_cast<quint32>(std::max(Order().HopLimit, 1));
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

asio::awaitable<TPathThread::TProbed> TPathThread::Probe(TIpAddress target, int hop, bool destination)
{
    const TReplyStatus reply = co_await Echo(target, hop, quint32(hop - 1));
    using enum TReplyStatusTypes;
    TProbed probed;
    TPathEvent& event = probed.event;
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
    probed.reached =
        reply.ReplyStatusType == rsEcho && (reply.FromIpAddress == Order().Address || reply.From == target);
    probed.refused = reply.ReplyStatusType != rsTimeOut && event.Lost;
    co_return probed;
}

// A cycle's answers on their way to the sink: held from the first until
// kGatherMs after it, or until the cycle ends, then posted together.
struct TPathThread::TGathered {
    TGathered(const asio::any_io_executor& executor, std::shared_ptr<TPathSink> sink)
        : timer(executor), sink(std::move(sink))
    {
    }
    void Post()
    {
        if (!held.empty())
            sink->PostTogether(std::exchange(held, {}));
    }

    asio::steady_timer timer;
    std::shared_ptr<TPathSink> sink;
    std::vector<TPathEvent> held;
    bool timing = false; // the timer runs for what is held
};

asio::awaitable<void> TPathThread::ProbeAndGather(TIpAddress target, int hop, bool destination,
                                                  std::shared_ptr<TGathered> gathered)
{
    TProbed probed = co_await Probe(std::move(target), hop, destination);
    gathered->held.push_back(std::move(probed.event));
    if (gathered->timing)
        co_return;
    gathered->timing = true;
    gathered->timer.expires_after(std::chrono::milliseconds(kGatherMs));
    // Cancelled when the cycle ends first, which posts what is held itself.
    gathered->timer.async_wait([gathered](const asio::error_code& error) {
        gathered->timing = false;
        if (!error)
            gathered->Post();
    });
}

asio::awaitable<void> TPathThread::Cycle(int length)
{
    // One address for the whole cycle: its rows are of one route.
    const TIpAddress target = co_await Target();
    const auto gathered = std::make_shared<TGathered>(co_await asio::this_coro::executor, pathSink_);
    // However the cycle ends the timer goes with it: a run ended in the
    // cycle posts nothing more, not even from the timer.
    struct TForget {
        std::shared_ptr<TGathered> gathered;
        ~TForget()
        {
            gathered->held.clear();
            gathered->timer.cancel();
        }
    } forget{gathered};
    std::vector<asio::awaitable<void>> echoes;
    echoes.reserve(std::size_t(length));
    for (int hop = 1; hop <= length; ++hop)
        echoes.push_back(ProbeAndGather(target, hop, hop == length, gathered));
    // A silent hop holds only its own row for the time-out, not the rows
    // behind it: those are posted kGatherMs after the first answer.
    co_await AllOf(std::move(echoes));
    gathered->Post();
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
            const TIpAddress target = co_await Target();
            TProbed probed = co_await Probe(target, hop, false);
            if (!probed.event.From.isEmpty())
                lastAnswered = hop;
            if (probed.reached || probed.refused)
                endedAt = hop;
            traced.push_back(std::move(probed.event));
        }
        // Up to the hop that was reached or refused the echo; when neither
        // came, one row past the last hop that answered, for the destination
        // that does not.
        const int length = endedAt != 0 ? endedAt : std::min(lastAnswered + 1, hopLimit);
        std::vector<TPathEvent> route;
        for (TPathEvent& event : traced) {
            if (event.Hop > length)
                break;
            event.Destination = event.Hop == length;
            route.push_back(std::move(event));
        }
        pathSink_->PostTogether(std::move(route));
        // A cycle begins an interval after the one before began, so that
        // every hop gets one echo per interval however long its answers
        // take. One that overran (a silent hop's time-out is longer than the
        // interval) is followed at once as it ends, not sooner: a hop's next
        // echo never goes out while its last one still waits, so it takes
        // the hop's sequence number alone, and each row counts each echo
        // once. The first cycle begins an interval after the trace.
        auto begun = asio::steady_timer::clock_type::now();
        for (;;) {
            const auto next =
                Order().Interval > 0 ? PauseEnd(begun, std::chrono::milliseconds(Order().Interval)) : begun;
            co_await PauseUntil(next);
            begun = std::max(next, asio::steady_timer::clock_type::now());
            co_await Cycle(length);
        }
    } catch (const EError& e) {
        Message = TerminatingErrorMessage(e);
        Failed = true;
        PostLine();
    }
}

} // namespace kelvaro
