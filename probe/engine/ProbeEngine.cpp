#include "probe/engine/ProbeEngine.h"

#include "platform/Error.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Qt's "emit" keyword is a macro that would swallow Asio's member of that name.
#undef emit

namespace kelvaro {

namespace {

// Large enough for any IPv4 datagram: nothing is ever cut short.
constexpr std::size_t kReceiveBufferSize = 65536;
// Up to a thousand replies may arrive in one burst; the default queue of a
// socket holds fewer than a hundred of them.
constexpr int kSocketQueueBytes = 4 << 20;
// Packets read before other work of the loop gets its turn.
constexpr int kReadBatch = 256;

int64_t RealtimeNs()
{
    // The clock the kernel stamps received packets with (SO_TIMESTAMPNS).
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint64_t EchoKey(uint16_t sequence, uint32_t tick)
{
    return uint64_t(sequence) << 32 | tick;
}

sockaddr_in ResolveIPv4(const std::string& host)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = ResolveIPv4Address(QString::fromStdString(host));
    return address;
}

// What one received message came with.
struct TControl {
    int64_t stampNs = 0; // kernel receive time; 0 if none came
    uint8_t ttl = 0;
    const sock_extended_err* error = nullptr;
};

TControl ReadControl(msghdr& message)
{
    TControl control;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            control.stampNs = int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        } else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL) {
            int ttl = 0;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            control.ttl = static_cast<uint8_t>(ttl);
        } else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
            control.error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        }
    }
    return control;
}

// One message read without waiting, with room for its sender and its control
// messages (an error-queue entry brings the most).
struct TReceived {
    sockaddr_in from{};
    alignas(cmsghdr) char control[512];
    iovec part{};
    msghdr message{};
    ssize_t size = -1; // of the whole message, even when cut short; -1 on failure (errno)
};

void ReceiveOne(int fd, int flags, uint8_t* buffer, std::size_t size, TReceived& r)
{
    r.part = {buffer, size};
    r.message = {};
    r.message.msg_name = &r.from;
    r.message.msg_namelen = sizeof r.from;
    r.message.msg_iov = &r.part;
    r.message.msg_iovlen = 1;
    r.message.msg_control = r.control;
    r.message.msg_controllen = sizeof r.control;
    r.size = recvmsg(fd, &r.message, flags | MSG_DONTWAIT | MSG_TRUNC);
}

// The error a plain read or a send reports once for an ICMP error queued on
// the unprivileged socket; its details wait in the error queue.
bool IsQueuedIcmpError(int error)
{
    switch (error) {
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case ENETDOWN:
    case EPROTO:
    case EACCES:
    case EMSGSIZE:
    case ENONET:
    case ENOPROTOOPT:
        return true;
    default:
        return false;
    }
}

} // namespace

struct TProbeEngine::TPendingEcho {
    explicit TPendingEcho(asio::io_context& io) : timer(io) {}
    TEchoKey key;
    asio::steady_timer timer;
    bool answered = false;
    TIcmpVerdict verdict;
    int64_t receivedNs = 0;
};

struct TProbeEngine::TTask {
    asio::cancellation_signal signal;
};

TProbeEngine::TProbeEngine() : receiveBuffer_(kReceiveBufferSize)
{
    nextTick_ = static_cast<uint32_t>(RealtimeNs() / 1000000);
    OpenSockets();
    work_.emplace(asio::make_work_guard(io_));
    if (socket_)
        asio::co_spawn(io_, ReceiveLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

TProbeEngine::~TProbeEngine()
{
    Stop();
}

void TProbeEngine::Stop()
{
    // From the loop's own thread the join below would wait for itself.
    if (std::this_thread::get_id() == thread_.get_id())
        throw EError("The probe engine cannot be stopped from its own loop.");
    if (stopped_.exchange(true))
        return;
    asio::post(io_, [this] { StopOnLoop(); });
    if (thread_.joinable())
        thread_.join();
    resolver_.stop();
    resolver_.join();
    blocking_.stop();
    blocking_.join();
}

void TProbeEngine::StopOnLoop()
{
    stopping_ = true;
    for (auto& [key, echo] : pending_)
        echo->timer.cancel();
    // Ending a task may end others; emit on a copy.
    std::vector<std::shared_ptr<TTask>> tasks;
    for (auto& [id, task] : tasks_)
        tasks.push_back(task);
    for (auto& task : tasks)
        task->signal.emit(asio::cancellation_type::terminal);
    if (socket_) {
        asio::error_code ignored;
        socket_->close(ignored);
    }
    // The loop's thread ends once every task has ended.
    work_.reset();
}

TProbeEngine::TTaskId TProbeEngine::Spawn(asio::awaitable<void> task,
                                          std::function<void(std::exception_ptr)> done)
{
    const TTaskId id = nextTask_.fetch_add(1);
    if (stopped_.load()) {
        // Nothing runs the loop any more: the task ends before it begins.
        if (done)
            done(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)));
        return id;
    }
    asio::post(io_, [this, id, task = std::move(task), done = std::move(done)]() mutable {
        if (stopping_) {
            if (done)
                done(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)));
            return;
        }
        auto state = std::make_shared<TTask>();
        tasks_[id] = state;
        asio::co_spawn(io_, std::move(task),
                       asio::bind_cancellation_slot(state->signal.slot(), [this, id, done = std::move(done)](
                                                                              std::exception_ptr error) {
                           // The signal is still in use while this runs.
                           asio::post(io_, [this, id] { tasks_.erase(id); });
                           if (done)
                               done(error);
                       }));
    });
    return id;
}

void TProbeEngine::Cancel(TTaskId task)
{
    asio::post(io_, [this, task] {
        const auto found = tasks_.find(task);
        if (found != tasks_.end()) {
            const std::shared_ptr<TTask> state = found->second;
            state->signal.emit(asio::cancellation_type::terminal);
        }
    });
}

TEngineCounters TProbeEngine::Counters() const
{
    return {packetsRead_.load(), packetsMatched_.load(), packetsDropped_.load(), echoesSent_.load()};
}

// The only place that needs rights. The raw socket first: it sees the IP
// header (reply TTL, sizes) and errors as plain packets. The unprivileged
// socket where raw is refused.
void TProbeEngine::OpenSockets()
{
    openError_.clear();
    int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    TSocketKind kind = TSocketKind::Raw;
    if (fd < 0) {
        const int rawErrno = errno;
        // EPERM: neither root nor CAP_NET_RAW. EACCES: refused by a security
        // module. Anything else (no descriptors, no memory) would fail the
        // same way on the other socket.
        if (rawErrno != EPERM && rawErrno != EACCES) {
            openError_ = QString("Cannot open an ICMP socket: %1.").arg(ErrnoText(rawErrno)).toStdString();
            return;
        }
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
        kind = TSocketKind::Datagram;
        if (fd < 0) {
            const int datagramErrno = errno;
            // EACCES: no group of ours in net.ipv4.ping_group_range. EPERM: a
            // security module. EPROTONOSUPPORT, ESOCKTNOSUPPORT: a kernel
            // without these sockets. Only a change of rights helps.
            if (datagramErrno == EACCES || datagramErrno == EPERM || datagramErrno == EPROTONOSUPPORT ||
                datagramErrno == ESOCKTNOSUPPORT)
                openError_ = IcmpPermissionAdviceHere(rawErrno, datagramErrno).toStdString();
            else
                openError_ =
                    QString("Cannot open an ICMP socket: %1.").arg(ErrnoText(datagramErrno)).toStdString();
            return;
        }
    }
    try {
        uint16_t identifier = 0;
        if (kind == TSocketKind::Raw) {
            identifier = NextIcmpIdentifier();
            const std::vector<sock_filter> program = BuildIdentifierFilter(identifier);
            const sock_fprog filter{static_cast<unsigned short>(program.size()),
                                    const_cast<sock_filter*>(program.data())};
            if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0)
                throw EError(QString("Cannot set up the ICMP socket (filter): %1.").arg(ErrnoText(errno)));
            // What arrived between socket() and the filter was not filtered.
            while (recv(fd, receiveBuffer_.data(), receiveBuffer_.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0)
                ;
        } else {
            identifier = BindIcmpIdentifier(fd);
            SetIcmpSocketOption(fd, IPPROTO_IP, IP_RECVTTL, 1, "reply TTL");
            SetIcmpSocketOption(fd, IPPROTO_IP, IP_RECVERR, 1, "ICMP errors");
        }
        SetIcmpSocketOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1, "receive time");
        // Beyond net.core.rmem_max only with CAP_NET_ADMIN; else as large as allowed.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketQueueBytes, sizeof kSocketQueueBytes) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketQueueBytes, sizeof kSocketQueueBytes);
        socket_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
        identifier_ = identifier;
        currentTtl_ = -1;
        socketKind_ = kind;
    } catch (const EError& e) {
        ::close(fd);
        openError_ = e.what();
    }
}

asio::awaitable<void> TProbeEngine::ReceiveLoop()
{
    asio::posix::stream_descriptor* socket = socket_.get();
    while (socket->is_open()) {
        asio::error_code error;
        co_await socket->async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, error));
        if (error || stopping_)
            co_return;
        // Waiting again is right only once all is read: the loop's poller
        // reports a socket when it becomes readable, not while it stays so.
        while (ReadQueued())
            co_await asio::post(io_, asio::use_awaitable);
    }
}

bool TProbeEngine::ReadQueued()
{
    const std::size_t size = receiveBuffer_.size();
    uint8_t* buffer = receiveBuffer_.data();
    for (int i = 0; i < kReadBatch; ++i) {
        if (!socket_ || !socket_->is_open())
            return false;
        bool more = false;
        if (socketKind_ == TSocketKind::Raw) {
            ReadRaw(buffer, size, more);
        } else {
            // The error queue first: a queued error also raises POLLERR and
            // fails the next send until it is read.
            ReadErrorQueue(buffer, size, more);
            if (!more)
                ReadDatagram(buffer, size, more);
        }
        if (!more)
            return false;
    }
    return true;
}

TProbeEngine::TPendingEcho* TProbeEngine::FindPending(uint16_t sequence, bool hasTick, uint32_t tick)
{
    if (hasTick) {
        const auto found = pending_.find(EchoKey(sequence, tick));
        return found == pending_.end() ? nullptr : found->second;
    }
    // A quote too short to carry the tick: the only echo with this sequence
    // number, or none; the oldest tick otherwise.
    TPendingEcho* match = nullptr;
    for (auto& [key, echo] : pending_)
        if (echo->key.sequence == sequence && !echo->answered &&
            (match == nullptr || int32_t(echo->key.tick - match->key.tick) < 0))
            match = echo;
    return match;
}

void TProbeEngine::Answer(TPendingEcho& echo, const TIcmpVerdict& verdict, int64_t receivedNs)
{
    echo.answered = true;
    echo.verdict = verdict;
    echo.receivedNs = receivedNs != 0 ? receivedNs : RealtimeNs();
    echo.timer.cancel();
    packetsMatched_.fetch_add(1, std::memory_order_relaxed);
}

void TProbeEngine::ReadRaw(uint8_t* buffer, std::size_t size, bool& more)
{
    TReceived received;
    ReceiveOne(socket_->native_handle(), 0, buffer, size, received);
    const ssize_t n = received.size;
    if (n < 0) {
        more = errno == EINTR;
        return;
    }
    more = true;
    packetsRead_.fetch_add(1, std::memory_order_relaxed);
    const std::span<const uint8_t> datagram(buffer, std::min<std::size_t>(n, size));
    TEchoTag tag;
    TPendingEcho* echo = nullptr;
    if (std::size_t(n) <= size && PeekRawEchoTag(datagram, tag) && tag.identifier == identifier_)
        echo = FindPending(tag.sequence, tag.hasTick, tag.tick);
    const TIcmpVerdict verdict =
        echo && !echo->answered ? DecodeRawReply(datagram, echo->key) : TIcmpVerdict{};
    if (!verdict.ours) {
        packetsDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Answer(*echo, verdict, ReadControl(received.message).stampNs);
}

void TProbeEngine::ReadDatagram(uint8_t* buffer, std::size_t size, bool& more)
{
    TReceived received;
    ReceiveOne(socket_->native_handle(), 0, buffer, size, received);
    const ssize_t n = received.size;
    if (n < 0) {
        // A plain read reports a queued ICMP error once; its details are in
        // the error queue, which the next round reads.
        more = errno == EINTR || IsQueuedIcmpError(errno);
        return;
    }
    more = true;
    packetsRead_.fetch_add(1, std::memory_order_relaxed);
    const std::span<const uint8_t> reply(buffer, std::min<std::size_t>(n, size));
    TEchoTag tag;
    TPendingEcho* echo = nullptr;
    if (std::size_t(n) <= size && PeekDatagramEchoTag(reply, tag))
        echo = FindPending(tag.sequence, tag.hasTick, tag.tick);
    TIcmpVerdict verdict = echo && !echo->answered ? DecodeDatagramReply(reply, echo->key) : TIcmpVerdict{};
    if (!verdict.ours) {
        packetsDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const TControl control = ReadControl(received.message);
    verdict.fromAddress = received.from.sin_addr.s_addr;
    verdict.timeToLive = control.ttl;
    Answer(*echo, verdict, control.stampNs);
}

void TProbeEngine::ReadErrorQueue(uint8_t* buffer, std::size_t size, bool& more)
{
    TReceived received;
    ReceiveOne(socket_->native_handle(), MSG_ERRQUEUE, buffer, size, received);
    const ssize_t n = received.size;
    if (n < 0) {
        more = errno == EINTR;
        return;
    }
    more = true;
    packetsRead_.fetch_add(1, std::memory_order_relaxed);
    const TControl control = ReadControl(received.message);
    const std::span<const uint8_t> quote(buffer, std::min<std::size_t>(n, size));
    TEchoTag tag;
    TPendingEcho* echo = nullptr;
    if (control.error != nullptr && control.error->ee_origin == SO_EE_ORIGIN_ICMP &&
        PeekQuotedEchoTag(quote, tag))
        echo = FindPending(tag.sequence, tag.hasTick, tag.tick);
    TIcmpVerdict verdict =
        echo && !echo->answered
            ? DecodeDatagramError(control.error->ee_type, control.error->ee_code, quote, echo->key)
            : TIcmpVerdict{};
    if (!verdict.ours) {
        packetsDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto* offender = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(control.error));
    if (offender->sin_family == AF_INET)
        verdict.fromAddress = offender->sin_addr.s_addr;
    verdict.timeToLive = control.ttl;
    Answer(*echo, verdict, control.stampNs);
}

void TProbeEngine::DrainBeforeSend()
{
    // Bounded: under a flood the send must still go out.
    for (int round = 0; round < 4 && ReadQueued(); ++round)
        ;
}

void TProbeEngine::SetTtl(int ttl)
{
    // One socket for every echo: the TTL is set for each send that needs
    // another one. All sends happen on this thread, one after the other.
    if (ttl == currentTtl_)
        return;
    SetIcmpSocketOption(socket_->native_handle(), IPPROTO_IP, IP_TTL, ttl, "time to live");
    currentTtl_ = ttl;
}

asio::awaitable<TReplyStatus> TProbeEngine::Echo(TEchoOrder order)
{
    if (stopping_)
        throw asio::system_error(asio::error::operation_aborted);
    if (order.ttl < 1 || order.ttl > 255)
        throw EError(QString("The time to live must lie between 1 and 255, not %1.").arg(order.ttl));
    // Rights given since the last try (a capability, ping_group_range) take
    // effect without a restart: one new try per echo while none is open.
    if (!socket_) {
        OpenSockets();
        if (socket_)
            asio::co_spawn(io_, ReceiveLoop(), asio::detached);
    }
    if (!socket_ || !socket_->is_open())
        throw EError(openError_.empty() ? std::string("The ICMP socket is closed.") : openError_);
    const int fd = socket_->native_handle();
    const bool datagram = socketKind_ == TSocketKind::Datagram;

    TPendingEcho echo(io_);
    echo.key.identifier = identifier_;
    echo.key.sequence = order.sequence;
    echo.key.payloadText = std::move(order.payloadText);
    // The tick tells apart echoes with the same sequence number: a late
    // answer to an earlier one finds no echo waiting under its key.
    do
        echo.key.tick = nextTick_++;
    while (pending_.contains(EchoKey(echo.key.sequence, echo.key.tick)));
    const uint64_t key = EchoKey(echo.key.sequence, echo.key.tick);
    pending_.emplace(key, &echo);
    pendingCount_ = pending_.size();
    struct TUnregister {
        TProbeEngine* engine;
        uint64_t key;
        ~TUnregister()
        {
            engine->pending_.erase(key);
            engine->pendingCount_ = engine->pending_.size();
        }
    } unregister{this, key};

    const std::vector<uint8_t> request = BuildEchoRequest(echo.key);
    SetTtl(order.ttl);
    sockaddr_in destination = order.target;
    destination.sin_family = AF_INET;
    destination.sin_port = 0;
    // A queued ICMP error would fail the send without sending anything.
    if (datagram)
        DrainBeforeSend();
    const auto start = asio::steady_timer::clock_type::now();
    int64_t sentNs = 0;
    for (int attempt = 0;; ++attempt) {
        sentNs = RealtimeNs();
        if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                   sizeof destination) >= 0)
            break;
        const int error = errno;
        if (error == EINTR)
            continue;
        if (datagram && attempt == 0 && IsQueuedIcmpError(error)) {
            DrainBeforeSend();
            continue;
        }
        throw EError(QString("Cannot send the echo request to %1: %2.")
                         .arg(AddressText(destination.sin_addr.s_addr), ErrnoText(error)));
    }
    echoesSent_.fetch_add(1, std::memory_order_relaxed);

    echo.timer.expires_at(start + std::chrono::milliseconds(std::max(order.receiveTimeoutMs, 0)));
    asio::error_code waitError;
    if (!echo.answered)
        co_await echo.timer.async_wait(asio::redirect_error(asio::use_awaitable, waitError));

    TReplyStatus status;
    status.SequenceId = order.sequence;
    if (!echo.answered) {
        // Cancelled (the run's window closed) or the engine stopped.
        if (waitError == asio::error::operation_aborted)
            throw asio::system_error(asio::error::operation_aborted);
        // Nothing of ours came: the record says so, with the time waited.
        const auto waited = asio::steady_timer::clock_type::now() - start;
        status.MsRoundTripTime =
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        co_return status;
    }
    const TIcmpVerdict& verdict = echo.verdict;
    status.ReplyStatusType = verdict.kind;
    status.FromIpAddress = AddressText(verdict.fromAddress);
    status.BytesReceived = verdict.bytes;
    status.TimeToLive = verdict.timeToLive;
    status.MsgType = verdict.type;
    status.MsgCode = verdict.code;
    // The kernel's receive stamp, so a busy loop adds nothing; a clock set
    // back between send and receive gives 0, not a wrapped number.
    status.MsRoundTripTime = static_cast<uint32_t>(std::max<int64_t>(echo.receivedNs - sentNs, 0) / 1000000);
    co_return status;
}

asio::awaitable<sockaddr_in> TProbeEngine::Resolve(std::string host)
{
    sockaddr_in literal{};
    literal.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &literal.sin_addr) == 1)
        co_return literal;
    auto lookup = [host = std::move(host)] { return ResolveIPv4(host); };
    co_return co_await RunOn(resolver_, std::move(lookup));
}

namespace {

std::mutex& EngineLock()
{
    static std::mutex lock;
    return lock;
}

std::unique_ptr<TProbeEngine>& EngineSlot()
{
    static std::unique_ptr<TProbeEngine> engine;
    return engine;
}

} // namespace

TProbeEngine& ProbeEngine()
{
    std::lock_guard guard(EngineLock());
    if (!EngineSlot())
        EngineSlot() = std::make_unique<TProbeEngine>();
    return *EngineSlot();
}

void StopProbeEngine()
{
    TProbeEngine* engine = nullptr;
    {
        std::lock_guard guard(EngineLock());
        engine = EngineSlot().get();
    }
    // Stopped, not freed: a late caller still finds an engine that refuses work.
    if (engine)
        engine->Stop();
}

void DropAllCapabilities()
{
    // The bounding set first (that needs CAP_SETPCAP, which goes next): a
    // program started later gains nothing from file capabilities or root.
    // Without CAP_SETPCAP (a program given only cap_net_raw) the bounding set
    // cannot change; then it is left as it is.
    cap_t current = cap_get_proc();
    cap_flag_value_t hasSetpcap = CAP_CLEAR;
    if (current != nullptr)
        cap_get_flag(current, CAP_SETPCAP, CAP_EFFECTIVE, &hasSetpcap);
    cap_free(current);
    if (hasSetpcap == CAP_SET)
        for (cap_value_t cap = 0; cap < static_cast<cap_value_t>(cap_max_bits()); ++cap)
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
                throw EError(QString("Cannot drop the capabilities: %1.").arg(ErrnoText(errno)));
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        throw EError(QString("Cannot drop the capabilities: %1.").arg(ErrnoText(errno)));
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0)
        throw EError(QString("Cannot drop the capabilities: %1.").arg(ErrnoText(errno)));
    cap_t none = cap_init();
    if (none == nullptr)
        throw EError(QString("Cannot drop the capabilities: %1.").arg(ErrnoText(errno)));
    const int result = cap_set_proc(none);
    const int error = errno;
    cap_free(none);
    if (result != 0)
        throw EError(QString("Cannot drop the capabilities: %1.").arg(ErrnoText(error)));
}

} // namespace kelvaro
