#pragma once
// The base of the ping, trace-route and monitor runs. A run is a task on the
// probe engine's loop, not a thread of its own: it reads as one step after
// the other, and every wait (an echo, a pause, a name lookup) is a
// co_await that leaves the loop to the other runs.
//
// A run takes its order (a value made from the options as it starts) and
// posts one event per line to its sink; it never reads a window, the
// options or any counter, and never waits for the main thread.
#include "platform/IcmpReply.h"
#include "platform/IpAddress.h"
#include "probe/RunEvents.h"
#include "probe/engine/ProbeEngine.h"

#include <asio/awaitable.hpp>

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace kelvaro {

// What a run is to do, fixed as it starts.
struct TRunOrder {
    QString Address;
    QString Caption; // the window's, for the closing line
    int32_t HopLimit = 0;
    bool ClearFirst = true;
    bool ResolveNames = false;
    int32_t ReceiveTimeout = 0;                        // ms
    int32_t Interval = 0;                              // ms between echoes; a trace has none
    int32_t PacketCount = 0;                           // a ping's echoes
    TAddressFamily Family = TAddressFamily::Automatic; // which addresses of a name are probed
    std::size_t PacketSize = kEchoRequestSize;         // the ICMP message's bytes of each echo
};

class TMyThread : public std::enable_shared_from_this<TMyThread> {
public:
    explicit TMyThread(TRunOrder order);
    virtual ~TMyThread();
    TMyThread(const TMyThread&) = delete;
    TMyThread& operator=(const TMyThread&) = delete;

    const TRunOrder& Order() const { return order_; }

    // Hands the run to the engine, its lines to the sink; once.
    void Start(TProbeEngine& engine, std::shared_ptr<TRunSink> sink);
    bool Started() const { return engine_ != nullptr; }
    // Ends the run at the wait it is in (a pause, an echo): no further line,
    // no further echo. Any thread.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    bool RunEnded() const { return ended_.load(); }

    // The run's own number, unique in the process: each echo carries it in
    // decimal digits as its payload and its low 16 bits as its sequence. A
    // run that holds several numbers (NumbersHeld) has them from this one on.
    quint32 RunNumber() const { return runNumber_; }

    // The host name of an IPv4 or IPv6 address text (with its "%zone");
    // empty on any failure. Blocks for as long as the resolver takes, so runs
    // call it off the loop.
    static QString ReverseLookup(const QString& address);

    // The line being made: loop only, while the run runs. The run's message
    // helpers fill them.
    QString Message;
    bool Failed = false;
    bool Finished = false;
    uint32_t LastTrip = 0;

protected:
    virtual asio::awaitable<void> Execute() = 0;
    // How many run numbers, from RunNumber on, the run's echoes carry: one,
    // unless several echoes of the run wait at once and must be told apart
    // by an answer that quotes no more than their sequence number.
    virtual quint32 NumbersHeld() const { return 1; }

    // The current line as an event, stamped now, and off to the sink.
    void PostLine(std::optional<int32_t> consecutiveErrors = std::nullopt);
    // The pause between echoes, on the loop's clock.
    asio::awaitable<void> Pause(int milliseconds);
    // Waits until then; at once (after the loop's other work) when it is past.
    asio::awaitable<void> PauseUntil(asio::steady_timer::time_point end);
    // One echo to the run's address with this time to live: the name is
    // resolved for each echo, as a name may move. Throws EError when it
    // cannot be sent.
    asio::awaitable<TReplyStatus> Ping(int timeToLive);
    // The two steps of Ping: the address the run's name has now, then one
    // echo to it that carries the run's number plus `number`.
    asio::awaitable<TIpAddress> Target();
    asio::awaitable<TReplyStatus> Echo(TIpAddress target, int timeToLive, quint32 number = 0);
    // "[name]" for an address when the run resolves names, else empty.
    asio::awaitable<QString> NameText(QString fromAddress);
    // The address the name resolved to for the last echo, as text and as an
    // address to compare by value.
    const QString& LastTargetAddress() const { return lastTarget_; }
    const TIpAddress& LastTarget() const { return lastTargetAddress_; }

    friend void WriteClosingLine(TMyThread& run);

private:
    struct TAlive;
    static asio::awaitable<void> Run(std::shared_ptr<TMyThread> self);
    void Ended(std::exception_ptr error);

    const TRunOrder order_;
    TProbeEngine* engine_ = nullptr;
    std::shared_ptr<TRunSink> sink_;
    std::unique_ptr<TAlive> alive_;
    bool posted_ = false; // loop: a line went out, so no later one clears
    quint32 runNumber_ = 0;
    uint64_t task_ = 0;
    QString lastTarget_;
    TIpAddress lastTargetAddress_;
    uint32_t echoCount_ = 0;
    std::optional<TEchoRecord> echo_; // loop: the echo the next line reports
    bool unresolved_ = false;         // loop: the next line's echo found no address
    std::atomic<bool> terminated_{false};
    std::atomic<bool> ended_{false};
};

// Run objects that have started and not yet been freed.
int RunningRunCount();

} // namespace kelvaro
