#pragma once
// The probe engine: the ICMP sockets opened once, and every echo of every run
// on one event loop driven by one thread. An echo is a coroutine step that
// waits on a deadline, never on a blocked thread, so any number of runs can
// have echoes outstanding at once.
#include "platform/IcmpPacket.h"
#include "platform/IcmpReply.h"
#include "platform/IpAddress.h"

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>

namespace kelvaro {

// Which addresses a name may resolve to.
enum class TAddressFamily { Automatic, IPv4Only, IPv6Only };

// One echo request as a run asks for it.
struct TEchoOrder {
    TIpAddress target; // resolved already (Resolve); IPv4 or IPv6
    int ttl = 128;     // the hop limit, for IPv6
    std::string payloadText;
    uint16_t sequence = 0;
    int receiveTimeoutMs = 5000;
    // The ICMP message's bytes, padded with zeros: larger than the 1024 of
    // every run only to find a path's MTU.
    std::size_t size = kEchoRequestSize;
};

// For benchmarks: "packets read per echo sent" and how much was thrown away.
struct TEngineCounters {
    uint64_t packetsRead = 0;
    uint64_t packetsMatched = 0;
    uint64_t packetsDropped = 0; // read, but answering no pending echo
    uint64_t echoesSent = 0;
};

class TProbeEngine {
public:
    enum class TSocketKind { None, Raw, Datagram };
    using TTaskId = uint64_t;

    // Opens the sockets (the only step that needs rights), runs `opened`, and
    // only then starts the engine's threads: capabilities belong to threads,
    // so a drop in `opened` holds for every thread started after it. Without
    // any ICMP right the engine still starts; each echo tries the sockets
    // again and fails with the fix-it advice. What `opened` throws leaves the
    // constructor with no thread started.
    explicit TProbeEngine(const std::function<void()>& opened = {});
    ~TProbeEngine();
    TProbeEngine(const TProbeEngine&) = delete;
    TProbeEngine& operator=(const TProbeEngine&) = delete;

    // Ends everything at once: pending echoes and every spawned task end
    // with cancellation, then the thread is joined. Safe to call twice;
    // never from the loop's own thread.
    void Stop();

    asio::io_context& Context() { return io_; }

    // Runs a task on the loop. `done` runs on the loop when it ends, with the
    // exception that ended it, if any (cancellation ends a task with
    // asio::system_error operation_aborted). Callable from any thread.
    TTaskId Spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> done = {});
    // Cancels one spawned task; the others go on. Callable from any thread.
    void Cancel(TTaskId task);

    // One echo over the socket of the target's family; to be awaited on the
    // loop. Throws EError when the echo cannot be sent (no ICMP right, no
    // IPv6 here, bad TTL or size, send refused), and asio::system_error
    // operation_aborted when cancelled or stopped.
    asio::awaitable<TReplyStatus> Echo(TEchoOrder order);

    // Name to address off the loop (getaddrinfo blocks), the first one of
    // an allowed family in the system's order; to be awaited on the loop.
    // Throws EError when the name does not resolve or has no address of the
    // family. An address literal (IPv6 with its "%zone") is taken as it is,
    // without leaving the loop.
    asio::awaitable<TIpAddress> Resolve(std::string host, TAddressFamily family = TAddressFamily::Automatic);

    // Blocking work (a reverse lookup, a mail exchange) on a thread of the
    // engine's own, awaited on the loop: only the task that awaits it waits.
    // What the work throws reaches the awaiting task.
    template <class F> asio::awaitable<std::invoke_result_t<F>> OffLoop(F work)
    {
        return RunOn(*blocking_, std::move(work));
    }

    // Read from any thread; they change as the loop goes on. Without "6"
    // the IPv4 socket's.
    TSocketKind SocketKind() const { return v4_.kind.load(); }
    uint16_t Identifier() const { return v4_.identifier.load(); }
    TSocketKind SocketKind6() const { return v6_.kind.load(); }
    uint16_t Identifier6() const { return v6_.identifier.load(); }
    TEngineCounters Counters() const;
    std::size_t PendingEchoes() const { return pendingCount_.load(); }

private:
    struct TPendingEcho;

    // Runs the work on a pool thread and resumes the awaiting task on its own
    // executor. A cancellation waits for the work and ends the task at its
    // next wait: Asio's co_spawn would hand the signal to the pool thread
    // while the work runs there, which is a data race.
    template <class F> static asio::awaitable<std::invoke_result_t<F>> RunOn(asio::thread_pool& pool, F work)
    {
        using TResult = std::invoke_result_t<F>;
        const asio::any_io_executor home = co_await asio::this_coro::executor;
        if constexpr (std::is_void_v<TResult>) {
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
                [&pool, home, &work](auto handler) {
                    asio::post(pool, [home, work = std::move(work), handler = std::move(handler)]() mutable {
                        std::exception_ptr error;
                        try {
                            work();
                        } catch (...) {
                            error = std::current_exception();
                        }
                        // Nothing of the error stays here: the task's thread owns it.
                        asio::post(home, [handler = std::move(handler), error = std::move(error)]() mutable {
                            std::move(handler)(std::move(error));
                        });
                    });
                },
                asio::use_awaitable);
        } else {
            co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                    void(std::exception_ptr, TResult)>(
                [&pool, home, &work](auto handler) {
                    asio::post(pool, [home, work = std::move(work), handler = std::move(handler)]() mutable {
                        std::exception_ptr error;
                        TResult result{};
                        try {
                            result = work();
                        } catch (...) {
                            error = std::current_exception();
                        }
                        // Nothing of the error stays here: the task's thread owns it.
                        asio::post(home, [handler = std::move(handler), error = std::move(error),
                                          result = std::move(result)]() mutable {
                            std::move(handler)(std::move(error), std::move(result));
                        });
                    });
                },
                asio::use_awaitable);
        }
    }

    struct TTask;
    struct TAnswer;

    // One ICMP socket of one family. The descriptor, its error and its TTL
    // belong to the loop's thread after the constructor.
    struct TIcmpSocket {
        explicit TIcmpSocket(int family) : family(family) {}
        const int family; // AF_INET or AF_INET6
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        std::string openError; // why it is not open
        int currentTtl = -1;
        std::atomic<TSocketKind> kind{TSocketKind::None};
        std::atomic<uint16_t> identifier{0};
    };

    void OpenSocket(TIcmpSocket& icmp);
    // Opens it if it is not open (rights given meanwhile) and starts its reading.
    void EnsureOpen(TIcmpSocket& icmp);
    void Adopt(TIcmpSocket& icmp, int fd, TSocketKind kind);
    asio::awaitable<void> ReceiveLoop(TIcmpSocket& icmp);
    // Reads everything queued; false once the socket is gone.
    bool ReadQueued(TIcmpSocket& icmp);
    void ReadRaw(TIcmpSocket& icmp, uint8_t* buffer, std::size_t size, bool& more);
    void ReadDatagram(TIcmpSocket& icmp, uint8_t* buffer, std::size_t size, bool& more);
    void ReadErrorQueue(TIcmpSocket& icmp, uint8_t* buffer, std::size_t size, bool& more);
    TPendingEcho* FindPending(int family, uint16_t sequence, bool hasTick, uint32_t tick);
    void Answer(TPendingEcho& echo, const TAnswer& answer, int64_t receivedNs);
    void SetTtl(TIcmpSocket& icmp, int ttl);
    void DrainBeforeSend(TIcmpSocket& icmp);
    void StopOnLoop();

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    // A slow name server holds one thread each; the others go on. Started
    // after the sockets are open and the rights dropped.
    std::optional<asio::thread_pool> resolver_;
    std::optional<asio::thread_pool> blocking_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};

    TIcmpSocket v4_{AF_INET};
    TIcmpSocket v6_{AF_INET6};
    // Loop thread only, after the constructor.
    bool stopping_ = false;
    uint32_t nextTick_ = 0;
    std::unordered_map<uint64_t, TPendingEcho*> pending_;
    std::map<TTaskId, std::shared_ptr<TTask>> tasks_;
    std::vector<uint8_t> receiveBuffer_;

    std::atomic<TTaskId> nextTask_{1};
    std::atomic<std::size_t> pendingCount_{0};
    std::atomic<uint64_t> packetsRead_{0}, packetsMatched_{0}, packetsDropped_{0}, echoesSent_{0};
};

// When a pause of this length begun at `now` ends: on the next beat of a
// shared 16 ms clock at or after now + length (a pause under 0.8 s has a
// beat of a fiftieth of its length). Never earlier than asked, at most a beat
// later, much as a system timer tick rounds a sleep: runs whose pauses end in
// the same beat wake the loop once, send together and have their replies
// read together.
asio::steady_timer::time_point PauseEnd(asio::steady_timer::time_point now, std::chrono::milliseconds length);

// Runs every task at once on the awaiting task's executor and returns once
// all have ended, with the first error any of them threw. A cancellation of
// the awaiting task reaches every one, and it still waits for them all
// before it ends with operation_aborted: none outlives what awaited it.
asio::awaitable<void> AllOf(std::vector<asio::awaitable<void>> tasks);

// Drops every capability of the process for good (bounding, ambient,
// permitted, effective, inheritable) and sets no-new-privileges, so nothing
// the program starts regains any. Capabilities are per thread on Linux, so
// this must run while the process has one thread only; it refuses
// otherwise. Descriptors already open keep working. Throws EError on failure.
void DropAllCapabilities();
// How many threads the process runs now (/proc/self/task).
int ProcessThreadCount();

} // namespace kelvaro
