/*
 * Carries one probe run from its start to its last line. Start hands the run's coroutine to the
 * engine, whose loop then drives the derived class's Execute. Execute gets a reply through Ping,
 * or through Target and Echo, fills in Message and Failed, and calls PostLine, which turns them
 * and the echo kept in echo_ into an event for the sink. When the coroutine returns or throws,
 * Ended posts an error line if one is due, and only then does the sink hear of the end.
 */
#include "probe/TMyThread.h"

#include "platform/Error.h"
#include "platform/MainThread.h"
#include "probe/RunMessages.h"
#include "probe/engine/ProbeEngine.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvaro {

namespace {

std::atomic<int>& RunCount()
{
    static std::atomic<int> count{0};
    return count;
}

// The first of `count` numbers no other run of the process holds.
quint32 NextRunId(quint32 count)
{
    // Numbers of the size thread identifiers have, as the echoes carried before.
    static std::atomic<quint32> next{static_cast<quint32>(getpid()) + 1};
    // With the counter at 5001, a run that asks for 3 numbers gets 5001 back and leaves 5004 for
    // the next.
    return next.fetch_add(count);
}

} // namespace

int RunningRunCount()
{
    return RunCount().load();
}

// Counts a started run as running until the object is freed.
struct TMyThread::TAlive {
    TAlive() { ++RunCount(); }
    ~TAlive() { --RunCount(); }
    TAlive(const TAlive&) = delete;
    TAlive& operator=(const TAlive&) = delete;
};

TMyThread::TMyThread(TRunOrder order) : order_(std::move(order)) {}
// Defined here because destroying the unique_ptr member needs TAlive to be a complete type.
TMyThread::~TMyThread() = default;

QString TMyThread::ReverseLookup(const QString& address)
{
    const std::optional<TIpAddress> parsed = TIpAddress::FromText(address.toStdString());
    if (!parsed)
        return {};
    char host[NI_MAXHOST] = {};
    // Without NI_NAMEREQD an address that has no name would come back as its own digits and pass
    // for a name.
    if (getnameinfo(parsed->Sockaddr(), parsed->Length(), host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return {};
    return QString::fromUtf8(host);
}

void TMyThread::PostLine(std::optional<int32_t> consecutiveErrors)
{
    // In UTC: the local time zone costs a look at the zone file per call.
    TRunEvent event{QDateTime::currentDateTimeUtc(),
                    Message,
                    Failed,
                    Finished,
                    order_.ClearFirst && !posted_,
                    LastTrip,
                    std::nullopt,
                    consecutiveErrors,
                    unresolved_};
    if (echo_ && !Finished) {
        event.Echo = echo_;
        // Echo stores its record as lost; the line decides here, so a trace's expired hop, which
        // clears Failed, counts as answered.
        event.Echo->Lost = Failed;
    }
    sink_->Post(std::move(event));
    // Cleared so that a later line with no echo behind it, such as an error, does not report this
    // one again.
    echo_.reset();
    unresolved_ = false;
    posted_ = true;
}

void TMyThread::Start(TProbeEngine& engine, std::shared_ptr<TRunSink> sink)
{
    if (engine_)
        throw EError("The run has started already.");
    engine_ = &engine;
    sink_ = std::move(sink);
    runNumber_ = NextRunId(std::max<quint32>(NumbersHeld(), 1));
    alive_ = std::make_unique<TAlive>();
    std::shared_ptr<TMyThread> self = shared_from_this();
    // The coroutine and this handler each hold a reference, so the run outlives a caller that
    // drops its own.
    task_ = engine.Spawn(Run(self), [self](std::exception_ptr error) mutable {
        self->Ended(error);
        // After its last line; whoever holds the sink lets go of the run.
        self->sink_->Ended();
        self.reset();
    });
}

asio::awaitable<void> TMyThread::Run(std::shared_ptr<TMyThread> self)
{
    co_await self->Execute();
}

void TMyThread::Terminate()
{
    // A second call does nothing, and without an engine only the flag is set.
    if (terminated_.exchange(true) || !engine_)
        return;
    engine_->Cancel(task_);
}

void TMyThread::Ended(std::exception_ptr error)
{
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const asio::system_error& e) {
            // Ended by Terminate or the program's exit: no line.
            if (e.code() != asio::error::operation_aborted) {
                Message = TerminatingErrorMessage(e);
                Failed = true;
                PostLine();
            }
        } catch (const std::exception& e) {
            // An error that escaped the run is its last line.
            Message = TerminatingErrorMessage(e);
            Failed = true;
            PostLine();
        } catch (...) {
            qCCritical(lcThread) << "error that ended a run:" << CurrentErrorText();
        }
    }
    // Set after the last line is posted, so whoever sees RunEnded true knows no further line
    // follows.
    ended_ = true;
}

asio::awaitable<void> TMyThread::Pause(int milliseconds)
{
    if (milliseconds <= 0)
        co_return;
    // PauseEnd rounds the end up to a beat of at most 16 ms, so pauses of several runs can end
    // together: 1000 ms uses a 16 ms beat, 100 ms a 2 ms one.
    co_await PauseUntil(
        PauseEnd(asio::steady_timer::clock_type::now(), std::chrono::milliseconds(milliseconds)));
}

asio::awaitable<void> TMyThread::PauseUntil(asio::steady_timer::time_point end)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(end);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<TReplyStatus> TMyThread::Ping(int timeToLive)
{
    const TIpAddress target = co_await Target();
    co_return co_await Echo(target, timeToLive);
}

asio::awaitable<TIpAddress> TMyThread::Target()
{
    const std::string host = order_.Address.toStdString();
    // Stays set when Resolve throws, so the error line posted next carries it to the sink.
    unresolved_ = true;
    const TIpAddress target = co_await engine_->Resolve(host, order_.Family);
    unresolved_ = false;
    lastTargetAddress_ = target;
    lastTarget_ = target.Text();
    co_return target;
}

asio::awaitable<TReplyStatus> TMyThread::Echo(TIpAddress target, int timeToLive, quint32 number)
{
    TProbeEngine& engine = *engine_;
    TEchoOrder order;
    const QString targetText = target.Text();
    order.target = std::move(target);
    order.ttl = timeToLive;
    const quint32 carried = runNumber_ + number;
    order.payloadText = std::to_string(carried);
    // Run number 70000 plus 2 gives the payload "70002" and the sequence 4466 (70002 - 65536).
    order.sequence = static_cast<uint16_t>(carried & 0xffffu);
    order.receiveTimeoutMs = order_.ReceiveTimeout;
    order.size = order_.PacketSize;
    // If this throws, LastTrip and the echo count keep their earlier values.
    const TReplyStatus reply = co_await engine.Echo(std::move(order));
    LastTrip = reply.MsRoundTripTime;
    const bool answered = reply.ReplyStatusType != TReplyStatusTypes::rsTimeOut;
    echo_ = TEchoRecord{++echoCount_,
                        answered ? reply.FromIpAddress : QString(),
                        reply.BytesReceived,
                        reply.UsRoundTripTime,
                        reply.TimeToLive,
                        reply.ReplyStatusType,
                        true,
                        targetText,
                        reply.MsgCode};
    co_return reply;
}

asio::awaitable<QString> TMyThread::NameText(QString fromAddress)
{
    if (!order_.ResolveNames)
        co_return QString();
    auto lookup = [fromAddress] { return ReverseLookup(fromAddress); };
    const QString name = co_await engine_->OffLoop(std::move(lookup));
    // A failed lookup gives an empty name, so the text is then "[]".
    co_return QLatin1Char('[') + name + QLatin1Char(']');
}

} // namespace kelvaro
