#pragma once
// The base of the ping, trace-route and monitor runs. A run is a task on the
// probe engine's loop, not a thread of its own: it reads as one step after
// the other, and every wait (an echo, a pause, a name lookup) is a
// co_await that leaves the loop to the other runs.
//
// Threads: the settings are written by the window before Start and only read
// afterwards. Message, Failed and Finished belong to the loop. The counters
// belong to the main thread, whose display step keeps them. The run object
// lives until its end notification has run in the main thread, so a window
// that clears its reference there never holds a freed run.
#include "platform/IcmpReply.h"
#include "platform/IpAddress.h"
#include "probe/RunWindow.h"
#include "probe/engine/ProbeEngine.h"

#include <asio/awaitable.hpp>

#include <QColor>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kelvaro {

class TMyThread : public std::enable_shared_from_this<TMyThread> {
public:
    TMyThread();
    virtual ~TMyThread();
    TMyThread(const TMyThread&) = delete;
    TMyThread& operator=(const TMyThread&) = delete;

    // Settings: a value copy of the options, filled before Start.
    QString Address;
    QString Caption; // the window's, for the closing line
    int32_t HopLimit = 0;
    bool ClearFirst = true;
    int32_t BufferLines = 0;
    bool ResolveNames = false;
    int32_t ReceiveTimeout = 0;
    QColor ErrorColor;
    QColor NormalColor;
    QColor SlowColor;
    uint32_t SlowTime = 0;
    int32_t Interval = 0;
    TAddressFamily Family = TAddressFamily::Automatic; // which addresses of a name are probed
    // Where the lines go; set before Start.
    std::shared_ptr<TRunWindow> Window;
    // Runs in the main thread once the run has ended and its lines are posted.
    std::function<void()> OnTerminate;

    // The line of the next display step. Loop only while the run runs.
    QString Message;
    bool Failed = false;
    bool Finished = false;
    uint32_t LastTrip = 0;

    // Main thread only: kept by the display step, zeroed by Reset.
    int64_t PacketsSent = 0;
    int64_t PacketsReceived = 0;
    int64_t LongestTrip = 0;
    int64_t ShortestTrip = 0;
    int64_t TotalTripTime = 0;

    // Main thread. Hands the run to the engine; call once.
    void Start();
    bool Started() const { return started_; }
    // Main thread. Ends the run at the wait it is in (a pause, an echo): no
    // further line, no further echo. Terminated may be read from any thread.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    bool RunEnded() const { return ended_.load(); }

    // The run's own number, unique in the process: each echo carries it in
    // decimal digits as its payload and its low 16 bits as its sequence.
    quint32 ThreadID() const { return threadId_; }

    // The current line as the display step takes it, stamped now.
    TDisplayLine Line() const;
    // Posts the current line to the window; never waits. Loop only.
    void PostDisplay();

    // The host name of an IPv4 or IPv6 address text (with its "%zone");
    // empty on any failure. Blocks for as long as the resolver takes, so runs
    // call it off the loop.
    static QString ReverseLookup(const QString& address);

protected:
    virtual asio::awaitable<void> Execute() = 0;

    // The pause between echoes, on the loop's clock.
    asio::awaitable<void> Pause(int milliseconds);
    // One echo to the run's address with this time to live: the name is
    // resolved for each echo, as a name may move. Throws EError when it
    // cannot be sent.
    asio::awaitable<TReplyStatus> Ping(int timeToLive);
    // "[name]" for an address when the run resolves names, else empty.
    asio::awaitable<QString> NameText(QString fromAddress);
    // The address the name resolved to for the last echo, as text and as an
    // address to compare by value.
    const QString& LastTargetAddress() const { return lastTarget_; }
    const TIpAddress& LastTarget() const { return lastTargetAddress_; }

private:
    static asio::awaitable<void> Run(std::shared_ptr<TMyThread> self);
    void Ended(std::exception_ptr error);

    bool started_ = false;
    bool displayed_ = false; // loop: a line went out, so no later one clears
    quint32 threadId_ = 0;
    uint64_t task_ = 0;
    QString lastTarget_;
    TIpAddress lastTargetAddress_;
    uint32_t echoCount_ = 0;
    std::optional<TEchoRecord> echo_; // loop: the echo the next line reports
    std::atomic<bool> terminated_{false};
    std::atomic<bool> ended_{false};
};

// Runs whose end notification has not yet run (or been dropped at exit).
int RunningRunCount();

// An average trip taken to the nearest whole number, an exact half going to
// the even neighbour; 0 when nothing was received.
int64_t AverageTrip(int64_t totalTripTime, int64_t packetsReceived);

} // namespace kelvaro
