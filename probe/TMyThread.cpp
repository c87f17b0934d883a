#include "probe/TMyThread.h"

#include "platform/Error.h"
#include "platform/Thread.h"
#include "probe/RunMessages.h"
#include "probe/engine/ProbeEngine.h"

#include <arpa/inet.h>
#include <cmath>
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

quint32 NextRunId()
{
    // Numbers of the size thread identifiers have, as the echoes carried before.
    static std::atomic<quint32> next{static_cast<quint32>(getpid()) + 1};
    return next.fetch_add(1);
}

// Counts the run as running until it is destroyed: after the end
// notification, or with it when the program drops it at exit.
struct TRunningMark {
    TRunningMark() { ++RunCount(); }
    ~TRunningMark() { --RunCount(); }
    TRunningMark(const TRunningMark&) = delete;
    TRunningMark& operator=(const TRunningMark&) = delete;
};

} // namespace

int RunningRunCount()
{
    return RunCount().load();
}

int64_t AverageTrip(int64_t totalTripTime, int64_t packetsReceived)
{
    if (packetsReceived <= 0)
        return 0;
    const double quotient = static_cast<double>(totalTripTime) / static_cast<double>(packetsReceived);
    const double below = std::floor(quotient);
    const double fraction = quotient - below;
    if (fraction > 0.5)
        return static_cast<int64_t>(below) + 1;
    if (fraction < 0.5)
        return static_cast<int64_t>(below);
    return std::fmod(below, 2.0) == 0.0 ? static_cast<int64_t>(below) : static_cast<int64_t>(below) + 1;
}

TMyThread::TMyThread() = default;
TMyThread::~TMyThread() = default;

QString TMyThread::ReverseLookup(const QString& address)
{
    const std::optional<TIpAddress> parsed = TIpAddress::FromText(address.toStdString());
    if (!parsed)
        return {};
    char host[NI_MAXHOST] = {};
    if (getnameinfo(parsed->Sockaddr(), parsed->Length(), host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return {};
    return QString::fromUtf8(host);
}

TDisplayLine TMyThread::Line() const
{
    // In UTC: the local time zone costs a look at the zone file per call.
    TDisplayLine line{QDateTime::currentDateTimeUtc(), Message, Failed, Finished, ClearFirst && !displayed_, LastTrip};
    if (echo_ && !Finished) {
        line.Echo = echo_;
        line.Echo->Lost = Failed;
    }
    return line;
}

void TMyThread::PostDisplay()
{
    if (Window)
        Window->Post(Line());
    echo_.reset();
    displayed_ = true;
}

void TMyThread::Start()
{
    if (started_)
        throw EError("The run has started already.");
    started_ = true;
    threadId_ = NextRunId();
    auto mark = std::make_shared<TRunningMark>();
    std::shared_ptr<TMyThread> self = shared_from_this();
    task_ = ProbeEngine().Spawn(Run(self), [self, mark](std::exception_ptr error) mutable {
        self->Ended(error);
        // The lines are posted; the window hears of the end after them. The
        // run and its mark go in the main thread, or with the dropped call.
        std::shared_ptr<TMyThread> run = std::move(self);
        PostToMainThread([run, mark = std::move(mark)] {
            if (run->OnTerminate)
                run->OnTerminate();
        });
    });
}

asio::awaitable<void> TMyThread::Run(std::shared_ptr<TMyThread> self)
{
    co_await self->Execute();
}

void TMyThread::Terminate()
{
    if (terminated_.exchange(true) || !started_)
        return;
    ProbeEngine().Cancel(task_);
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
                PostDisplay();
            }
        } catch (const std::exception& e) {
            // An error that escaped the run is its last line.
            Message = TerminatingErrorMessage(e);
            Failed = true;
            PostDisplay();
        } catch (...) {
            qCCritical(lcThread) << "error that ended a run:" << CurrentErrorText();
        }
    }
    ended_ = true;
}

asio::awaitable<void> TMyThread::Pause(int milliseconds)
{
    if (milliseconds <= 0)
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(PauseEnd(asio::steady_timer::clock_type::now(), std::chrono::milliseconds(milliseconds)));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<TReplyStatus> TMyThread::Ping(int timeToLive)
{
    TProbeEngine& engine = ProbeEngine();
    const std::string host = Address.toStdString();
    TEchoOrder order;
    const TIpAddress target = co_await engine.Resolve(host, Family);
    order.target = target;
    lastTargetAddress_ = target;
    lastTarget_ = target.Text();
    order.ttl = timeToLive;
    order.payloadText = std::to_string(threadId_);
    order.sequence = static_cast<uint16_t>(threadId_ & 0xffffu);
    order.receiveTimeoutMs = ReceiveTimeout;
    const TReplyStatus reply = co_await engine.Echo(std::move(order));
    LastTrip = reply.MsRoundTripTime;
    const bool answered = reply.ReplyStatusType != TReplyStatusTypes::rsTimeOut;
    echo_ = TEchoRecord{++echoCount_,
                        answered ? reply.FromIpAddress : QString(),
                        reply.BytesReceived,
                        reply.UsRoundTripTime,
                        reply.TimeToLive,
                        reply.ReplyStatusType,
                        true};
    co_return reply;
}

asio::awaitable<QString> TMyThread::NameText(QString fromAddress)
{
    if (!ResolveNames)
        co_return QString();
    auto lookup = [fromAddress] { return ReverseLookup(fromAddress); };
    const QString name = co_await ProbeEngine().OffLoop(std::move(lookup));
    co_return QLatin1Char('[') + name + QLatin1Char(']');
}

} // namespace kelvaro
