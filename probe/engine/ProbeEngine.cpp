#include "probe/engine/ProbeEngine.h"

#include "platform/ErrnoText.h"
#include "platform/Error.h"
#include "platform/Icmp6Packet.h"
#include "platform/IcmpRights.h"
#include "platform/IcmpSocketSetup.h"

#include <QByteArray>
#include <QDir>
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
#include <netinet/icmp6.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Qt's "emit" keyword is a macro that would swallow Asio's member of that name.
#undef emit

namespace kelvaro {

namespace {

// Large enough for any IPv4 datagram or ICMPv6 message: nothing is ever cut short.
constexpr std::size_t kReceiveBufferSize = 65536;
// Up to a thousand replies may arrive in one burst; the default queue of a
// socket holds fewer than a hundred of them.
constexpr int kSocketQueueBytes = 4 << 20;
// Packets read before other work of the loop gets its turn.
constexpr int kReadBatch = 256;
// The largest echo a path's MTU is probed with: an IPv4 datagram's limit.
constexpr std::size_t kLargestEcho = 65000;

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

const char* FamilyName(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// The first address of an allowed family, in the order getaddrinfo gives
// (RFC 6724 and /etc/gai.conf). Blocks for as long as the resolver takes.
TIpAddress ResolveAddress(const std::string& host, TAddressFamily family)
{
    const int wanted = family == TAddressFamily::IPv4Only   ? AF_INET
                       : family == TAddressFamily::IPv6Only ? AF_INET6
                                                            : AF_UNSPEC;
    return ResolveIpAddress(QString::fromStdString(host), wanted);
}

// What one received message came with.
struct TControl {
    int64_t stampNs = 0; // kernel receive time; 0 if none came
    uint8_t ttl = 0;     // or the IPv6 hop limit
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
        } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL) ||
                   (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
            int ttl = 0;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            control.ttl = static_cast<uint8_t>(ttl);
        } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                   (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
            control.error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        }
    }
    return control;
}

// One message read without waiting, with room for its sender and its control
// messages (an error-queue entry brings the most).
struct TReceived {
    sockaddr_in6 from{}; // large enough for either family
    alignas(cmsghdr) char control[512];
    iovec part{};
    msghdr message{};
    ssize_t size = -1; // of the whole message, even when cut short; -1 on failure (errno)

    TIpAddress Sender() const
    {
        return TIpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), message.msg_namelen);
    }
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

TIpAddress IPv4Address(uint32_t networkOrder)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = networkOrder;
    return TIpAddress(address);
}

// The reply kind of an ICMPv6 answer: packet too big has one of its own here.
TReplyStatusTypes Kind6(const TIcmp6Verdict& verdict)
{
    return verdict.type == ICMP6_PACKET_TOO_BIG ? TReplyStatusTypes::rsErrorPacketTooBig : verdict.kind;
}

} // namespace

// What answered an echo, from either family's decoder.
struct TProbeEngine::TAnswer {
    TReplyStatusTypes kind = TReplyStatusTypes::rsError;
    uint8_t type = 0;
    uint8_t code = 0;
    int bytes = 0;
    uint8_t timeToLive = 0;
    uint32_t mtu = 0;
    TIpAddress from;
};

struct TProbeEngine::TPendingEcho {
    explicit TPendingEcho(asio::io_context& io) : timer(io) {}
    int family = AF_INET;
    TEchoKey key;
    asio::steady_timer timer;
    bool answered = false;
    TAnswer answer;
    int64_t receivedNs = 0;
};

struct TProbeEngine::TTask {
    asio::cancellation_signal signal;
};

TProbeEngine::TProbeEngine(const std::function<void()>& opened) : receiveBuffer_(kReceiveBufferSize)
{
    nextTick_ = static_cast<uint32_t>(RealtimeNs() / 1000000);
    OpenSocket(v4_);
    OpenSocket(v6_);
    if (opened)
        opened();
    resolver_.emplace(4);
    blocking_.emplace(4);
    work_.emplace(asio::make_work_guard(io_));
    for (TIcmpSocket* icmp : {&v4_, &v6_})
        if (icmp->descriptor)
            asio::co_spawn(io_, ReceiveLoop(*icmp), asio::detached);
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
    for (auto* pool : {&resolver_, &blocking_})
        if (*pool) {
            (*pool)->stop();
            (*pool)->join();
        }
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
    for (TIcmpSocket* icmp : {&v4_, &v6_})
        if (icmp->descriptor) {
            asio::error_code ignored;
            icmp->descriptor->close(ignored);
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

namespace {

// The only place that needs rights. The raw socket first: it sees the IP
// header (reply TTL, sizes) and errors as plain packets. The unprivileged
// socket where raw is refused; net.ipv4.ping_group_range governs it for
// ICMPv6 as well. Returns the descriptor, or -1 with the reason.
int OpenIcmpDescriptor(int family, TProbeEngine::TSocketKind& kind, std::string& openError)
{
    const int protocol = family == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
    const auto unavailable = [&](int error) {
        openError = QString("Cannot open an %1 socket: %2.")
                        .arg(family == AF_INET6 ? "ICMPv6" : "ICMP", ErrnoText(error))
                        .toStdString();
    };
    int fd = socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    kind = TProbeEngine::TSocketKind::Raw;
    if (fd >= 0)
        return fd;
    const int rawErrno = errno;
    // EPERM: neither root nor CAP_NET_RAW. EACCES: refused by a security
    // module. Anything else (no descriptors, no memory, a kernel without
    // IPv6) would fail the same way on the other socket.
    if (rawErrno != EPERM && rawErrno != EACCES) {
        unavailable(rawErrno);
        return -1;
    }
    fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    kind = TProbeEngine::TSocketKind::Datagram;
    if (fd >= 0)
        return fd;
    const int datagramErrno = errno;
    // EACCES: no group of ours in net.ipv4.ping_group_range. EPERM: a
    // security module. EPROTONOSUPPORT, ESOCKTNOSUPPORT: a kernel without
    // these sockets. Only a change of rights helps.
    if (datagramErrno == EACCES || datagramErrno == EPERM || datagramErrno == EPROTONOSUPPORT ||
        datagramErrno == ESOCKTNOSUPPORT)
        openError = IcmpPermissionAdviceHere(rawErrno, datagramErrno).toStdString();
    else
        unavailable(datagramErrno);
    return -1;
}

} // namespace

void TProbeEngine::OpenSocket(TIcmpSocket& icmp)
{
    icmp.openError.clear();
    TSocketKind kind = TSocketKind::None;
    const int fd = OpenIcmpDescriptor(icmp.family, kind, icmp.openError);
    if (fd < 0)
        return;
    const bool v6 = icmp.family == AF_INET6;
    try {
        uint16_t identifier = 0;
        if (kind == TSocketKind::Raw) {
            identifier = NextIcmpIdentifier();
            if (v6) {
                // The kernel keeps neighbour discovery and every other type for
                // itself; the decoder checks the identifier and all else.
                const icmp6_filter filter = BuildEcho6TypeFilter();
                if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0)
                    throw EError(QString("Cannot set up the ICMPv6 socket (filter): %1.").arg(ErrnoText(errno)));
            } else {
                const std::vector<sock_filter> program = BuildIdentifierFilter(identifier);
                const sock_fprog filter{static_cast<unsigned short>(program.size()),
                                        const_cast<sock_filter*>(program.data())};
                if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0)
                    throw EError(QString("Cannot set up the ICMP socket (filter): %1.").arg(ErrnoText(errno)));
            }
            // What arrived between socket() and the filter was not filtered.
            while (recv(fd, receiveBuffer_.data(), receiveBuffer_.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0)
                ;
        } else if (v6) {
            identifier = BindIcmpIdentifier(fd, AF_INET6);
            SetIcmpSocketOption(fd, IPPROTO_IPV6, IPV6_RECVERR, 1, "ICMPv6 errors");
        } else {
            identifier = BindIcmpIdentifier(fd);
            SetIcmpSocketOption(fd, IPPROTO_IP, IP_RECVTTL, 1, "reply TTL");
            SetIcmpSocketOption(fd, IPPROTO_IP, IP_RECVERR, 1, "ICMP errors");
        }
        // An ICMPv6 socket never shows the IPv6 header: the hop limit comes aside.
        if (v6)
            SetIcmpSocketOption(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1, "reply hop limit");
        icmp.identifier = identifier;
        Adopt(icmp, fd, kind);
    } catch (const EError& e) {
        ::close(fd);
        icmp.openError = e.what();
    }
}

void TProbeEngine::Adopt(TIcmpSocket& icmp, int fd, TSocketKind kind)
{
    SetIcmpSocketOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1, "receive time");
    // Beyond net.core.rmem_max only with CAP_NET_ADMIN; else as large as allowed.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketQueueBytes, sizeof kSocketQueueBytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketQueueBytes, sizeof kSocketQueueBytes);
    icmp.descriptor = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
    icmp.currentTtl = -1;
    icmp.kind = kind;
}

void TProbeEngine::EnsureOpen(TIcmpSocket& icmp)
{
    if (icmp.descriptor)
        return;
    OpenSocket(icmp);
    if (icmp.descriptor)
        asio::co_spawn(io_, ReceiveLoop(icmp), asio::detached);
}

asio::awaitable<void> TProbeEngine::ReceiveLoop(TIcmpSocket& icmp)
{
    asio::posix::stream_descriptor* socket = icmp.descriptor.get();
    while (socket->is_open()) {
        asio::error_code error;
        co_await socket->async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, error));
        if (error || stopping_)
            co_return;
        // Waiting again is right only once all is read: the loop's poller
        // reports a socket when it becomes readable, not while it stays so.
        while (ReadQueued(icmp))
            co_await asio::post(io_, asio::use_awaitable);
    }
}

bool TProbeEngine::ReadQueued(TIcmpSocket& icmp)
{
    const std::size_t size = receiveBuffer_.size();
    uint8_t* buffer = receiveBuffer_.data();
    for (int i = 0; i < kReadBatch; ++i) {
        if (!icmp.descriptor || !icmp.descriptor->is_open())
            return false;
        bool more = false;
        if (icmp.kind == TSocketKind::Raw) {
            ReadRaw(icmp, buffer, size, more);
        } else {
            // The error queue first: a queued error also raises POLLERR and
            // fails the next send until it is read.
            ReadErrorQueue(icmp, buffer, size, more);
            if (!more)
                ReadDatagram(icmp, buffer, size, more);
        }
        if (!more)
            return false;
    }
    return true;
}

TProbeEngine::TPendingEcho* TProbeEngine::FindPending(int family, uint16_t sequence, bool hasTick,
                                                      uint32_t tick)
{
    if (hasTick) {
        const auto found = pending_.find(EchoKey(sequence, tick));
        return found == pending_.end() || found->second->family != family ? nullptr : found->second;
    }
    // A quote too short to carry the tick: the only echo with this sequence
    // number, or none; the oldest tick otherwise.
    TPendingEcho* match = nullptr;
    for (auto& [key, echo] : pending_)
        if (echo->family == family && echo->key.sequence == sequence && !echo->answered &&
            (match == nullptr || int32_t(echo->key.tick - match->key.tick) < 0))
            match = echo;
    return match;
}

void TProbeEngine::Answer(TPendingEcho& echo, const TAnswer& answer, int64_t receivedNs)
{
    echo.answered = true;
    echo.answer = answer;
    echo.receivedNs = receivedNs != 0 ? receivedNs : RealtimeNs();
    echo.timer.cancel();
    packetsMatched_.fetch_add(1, std::memory_order_relaxed);
}

void TProbeEngine::ReadRaw(TIcmpSocket& icmp, uint8_t* buffer, std::size_t size, bool& more)
{
    TReceived received;
    ReceiveOne(icmp.descriptor->native_handle(), 0, buffer, size, received);
    const ssize_t n = received.size;
    if (n < 0) {
        more = errno == EINTR;
        return;
    }
    more = true;
    packetsRead_.fetch_add(1, std::memory_order_relaxed);
    const std::span<const uint8_t> data(buffer, std::min<std::size_t>(n, size));
    const bool whole = std::size_t(n) <= size;
    TEchoTag tag;
    TPendingEcho* echo = nullptr;
    TAnswer answer;
    bool ours = false;
    if (icmp.family == AF_INET) {
        if (whole && PeekRawEchoTag(data, tag) && tag.identifier == icmp.identifier)
            echo = FindPending(AF_INET, tag.sequence, tag.hasTick, tag.tick);
        const TIcmpVerdict verdict =
            echo && !echo->answered ? DecodeRawReply(data, echo->key) : TIcmpVerdict{};
        ours = verdict.ours;
        answer = {verdict.kind,
                  verdict.type,
                  verdict.code,
                  verdict.bytes,
                  verdict.timeToLive,
                  0,
                  IPv4Address(verdict.fromAddress)};
    } else {
        if (whole && Peek6EchoTag(data, tag) && tag.identifier == icmp.identifier)
            echo = FindPending(AF_INET6, tag.sequence, tag.hasTick, tag.tick);
        const TIcmp6Verdict verdict =
            echo && !echo->answered ? Decode6Reply(data, echo->key, false) : TIcmp6Verdict{};
        ours = verdict.ours;
        answer = {
            Kind6(verdict), verdict.type,     verdict.code, verdict.bytes, ReadControl(received.message).ttl,
            verdict.mtu,    received.Sender()};
    }
    if (!ours) {
        packetsDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Answer(*echo, answer, ReadControl(received.message).stampNs);
}

void TProbeEngine::ReadDatagram(TIcmpSocket& icmp, uint8_t* buffer, std::size_t size, bool& more)
{
    TReceived received;
    ReceiveOne(icmp.descriptor->native_handle(), 0, buffer, size, received);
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
    const bool whole = std::size_t(n) <= size;
    TEchoTag tag;
    TPendingEcho* echo = nullptr;
    TAnswer answer;
    bool ours = false;
    if (icmp.family == AF_INET) {
        if (whole && PeekDatagramEchoTag(reply, tag))
            echo = FindPending(AF_INET, tag.sequence, tag.hasTick, tag.tick);
        const TIcmpVerdict verdict =
            echo && !echo->answered ? DecodeDatagramReply(reply, echo->key) : TIcmpVerdict{};
        ours = verdict.ours;
        answer = {verdict.kind, verdict.type, verdict.code, verdict.bytes, 0, 0, {}};
    } else {
        // Only echo replies come this way: errors wait in the error queue.
        if (whole && !reply.empty() && reply[0] == ICMP6_ECHO_REPLY && Peek6EchoTag(reply, tag))
            echo = FindPending(AF_INET6, tag.sequence, tag.hasTick, tag.tick);
        const TIcmp6Verdict verdict =
            echo && !echo->answered ? Decode6Reply(reply, echo->key, true) : TIcmp6Verdict{};
        ours = verdict.ours;
        answer = {Kind6(verdict), verdict.type, verdict.code, verdict.bytes, 0, verdict.mtu, {}};
    }
    if (!ours) {
        packetsDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const TControl control = ReadControl(received.message);
    answer.from = received.Sender();
    answer.timeToLive = control.ttl;
    Answer(*echo, answer, control.stampNs);
}

void TProbeEngine::ReadErrorQueue(TIcmpSocket& icmp, uint8_t* buffer, std::size_t size, bool& more)
{
    TReceived received;
    ReceiveOne(icmp.descriptor->native_handle(), MSG_ERRQUEUE, buffer, size, received);
    const ssize_t n = received.size;
    if (n < 0) {
        more = errno == EINTR;
        return;
    }
    more = true;
    packetsRead_.fetch_add(1, std::memory_order_relaxed);
    const TControl control = ReadControl(received.message);
    // The quoted echo request from its ICMP header on, for either family.
    const std::span<const uint8_t> quote(buffer, std::min<std::size_t>(n, size));
    const sock_extended_err* error = control.error;
    const bool v6 = icmp.family == AF_INET6;
    TEchoTag tag;
    TPendingEcho* echo = nullptr;
    if (error != nullptr && error->ee_origin == (v6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP) &&
        (v6 ? Peek6QuotedEchoTag(quote, tag) : PeekQuotedEchoTag(quote, tag)))
        echo = FindPending(icmp.family, tag.sequence, tag.hasTick, tag.tick);
    TAnswer answer;
    bool ours = false;
    if (echo && !echo->answered && !v6) {
        const TIcmpVerdict verdict = DecodeDatagramError(error->ee_type, error->ee_code, quote, echo->key);
        ours = verdict.ours;
        answer = {verdict.kind, verdict.type, verdict.code, verdict.bytes, 0, 0, {}};
    } else if (echo && !echo->answered) {
        // ee_info carries the MTU of a packet too big.
        const TIcmp6Verdict verdict =
            Decode6QueuedError(error->ee_type, error->ee_code, error->ee_info, quote, echo->key);
        ours = verdict.ours;
        answer = {Kind6(verdict), verdict.type, verdict.code, verdict.bytes, 0, verdict.mtu, {}};
    }
    if (!ours) {
        packetsDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const sockaddr* offender = SO_EE_OFFENDER(error);
    answer.from = TIpAddress::FromSockaddr(offender, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    answer.timeToLive = control.ttl;
    Answer(*echo, answer, control.stampNs);
}

void TProbeEngine::DrainBeforeSend(TIcmpSocket& icmp)
{
    // Bounded: under a flood the send must still go out.
    for (int round = 0; round < 4 && ReadQueued(icmp); ++round)
        ;
}

void TProbeEngine::SetTtl(TIcmpSocket& icmp, int ttl)
{
    // One socket for every echo: the TTL is set for each send that needs
    // another one. All sends happen on this thread, one after the other.
    if (ttl == icmp.currentTtl)
        return;
    if (icmp.family == AF_INET6)
        SetIcmpSocketOption(icmp.descriptor->native_handle(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl,
                            "hop limit");
    else
        SetIcmpSocketOption(icmp.descriptor->native_handle(), IPPROTO_IP, IP_TTL, ttl, "time to live");
    icmp.currentTtl = ttl;
}

asio::awaitable<TReplyStatus> TProbeEngine::Echo(TEchoOrder order)
{
    if (stopping_)
        throw asio::system_error(asio::error::operation_aborted);
    if (order.ttl < 1 || order.ttl > 255)
        throw EError(QString("The time to live must lie between 1 and 255, not %1.").arg(order.ttl));
    if (order.size < kEchoRequestSize || order.size > kLargestEcho)
        throw EError(QString("An echo request must have between %1 and %2 bytes, not %3.")
                         .arg(kEchoRequestSize)
                         .arg(kLargestEcho)
                         .arg(order.size));
    if (!order.target.IsV4() && !order.target.IsV6())
        throw EError("The echo request has no address to go to.");
    TIcmpSocket& icmp = order.target.IsV6() ? v6_ : v4_;
    // Rights given since the last try (a capability, ping_group_range) take
    // effect without a restart: one new try per echo while none is open.
    EnsureOpen(icmp);
    if (!icmp.descriptor || !icmp.descriptor->is_open())
        throw EError(icmp.openError.empty() ? std::string("The ICMP socket is closed.") : icmp.openError);
    const int fd = icmp.descriptor->native_handle();
    const bool datagram = icmp.kind == TSocketKind::Datagram;

    TPendingEcho echo(io_);
    echo.family = icmp.family;
    echo.key.identifier = icmp.identifier;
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

    std::vector<uint8_t> request =
        icmp.family == AF_INET6 ? BuildEcho6Request(echo.key) : BuildEchoRequest(echo.key);
    if (order.size > request.size()) {
        request.resize(order.size, 0);
        // ICMPv6's checksum is the kernel's; IPv4's covers the padding too.
        if (icmp.family == AF_INET) {
            request[2] = request[3] = 0;
            const uint16_t sum = InternetChecksum(request);
            request[2] = static_cast<uint8_t>(sum >> 8);
            request[3] = static_cast<uint8_t>(sum);
        }
    }
    SetTtl(icmp, order.ttl);
    // A queued ICMP error would fail the send without sending anything.
    if (datagram)
        DrainBeforeSend(icmp);
    const auto start = asio::steady_timer::clock_type::now();
    int64_t sentNs = 0;
    for (int attempt = 0;; ++attempt) {
        sentNs = RealtimeNs();
        if (sendto(fd, request.data(), request.size(), 0, order.target.Sockaddr(), order.target.Length()) >=
            0)
            break;
        const int error = errno;
        if (error == EINTR)
            continue;
        if (datagram && attempt == 0 && IsQueuedIcmpError(error)) {
            DrainBeforeSend(icmp);
            continue;
        }
        throw EError(
            QString("Cannot send the echo request to %1: %2.").arg(order.target.Text(), ErrnoText(error)));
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
        status.SetRoundTripTime(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count());
        co_return status;
    }
    const TAnswer& answer = echo.answer;
    status.ReplyStatusType = answer.kind;
    status.From = answer.from;
    status.FromIpAddress = answer.from.Text();
    status.BytesReceived = answer.bytes;
    status.TimeToLive = answer.timeToLive;
    status.MsgType = answer.type;
    status.MsgCode = answer.code;
    status.Mtu = answer.mtu;
    // The kernel's receive stamp, so a busy loop adds nothing; a clock set
    // back between send and receive gives 0, not a wrapped number.
    status.SetRoundTripTime(echo.receivedNs - sentNs);
    co_return status;
}

asio::awaitable<TIpAddress> TProbeEngine::Resolve(std::string host, TAddressFamily family)
{
    if (const std::optional<TIpAddress> literal = TIpAddress::FromText(host)) {
        const bool allowed =
            family == TAddressFamily::Automatic || (family == TAddressFamily::IPv4Only) == literal->IsV4();
        if (!allowed)
            throw EError(QString("Cannot use \"%1\": it is an %2 address, and only %3 addresses are allowed.")
                             .arg(QString::fromStdString(host), FamilyName(literal->Family()),
                                  FamilyName(literal->IsV4() ? AF_INET6 : AF_INET)));
        co_return *literal;
    }
    auto lookup = [host = std::move(host), family] { return ResolveAddress(host, family); };
    co_return co_await RunOn(*resolver_, std::move(lookup));
}

asio::steady_timer::time_point PauseEnd(asio::steady_timer::time_point now, std::chrono::milliseconds length)
{
    using namespace std::chrono;
    const auto end = now + length;
    const nanoseconds beat = std::min<nanoseconds>(milliseconds(16), nanoseconds(length) / 50);
    if (beat <= nanoseconds::zero())
        return end;
    const nanoseconds since = end.time_since_epoch();
    const nanoseconds past = since % beat;
    return past == nanoseconds::zero() ? end : end + (beat - past);
}

asio::awaitable<void> AllOf(std::vector<asio::awaitable<void>> tasks)
{
    struct TGroup {
        TGroup(const asio::any_io_executor& executor, std::size_t count)
            : ended(executor, asio::steady_timer::time_point::max()), cancels(count), running(count)
        {
        }
        asio::steady_timer ended; // cancelled by the last task to end
        // One per task: the state a cancellation reaches lives in its signal,
        // which must outlast the task.
        std::vector<asio::cancellation_signal> cancels;
        std::size_t running;
        std::exception_ptr error;
    };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const auto group = std::make_shared<TGroup>(executor, tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i)
        asio::co_spawn(
            executor, std::move(tasks[i]),
            asio::bind_cancellation_slot(group->cancels[i].slot(), [group](std::exception_ptr error) {
                if (error && !group->error)
                    group->error = error;
                if (--group->running == 0)
                    group->ended.cancel();
            }));
    bool cancelled = false;
    while (group->running != 0) {
        asio::error_code ignored;
        co_await group->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            cancelled = true;
            for (asio::cancellation_signal& cancel : group->cancels)
                cancel.emit(asio::cancellation_type::terminal);
            // Else the next wait would end at once, before the tasks have.
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
    if (cancelled)
        throw asio::system_error(asio::error::operation_aborted);
    if (group->error)
        std::rethrow_exception(group->error);
}

int ProcessThreadCount()
{
    QDir tasks(QStringLiteral("/proc/self/task"));
    return static_cast<int>(tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

void DropAllCapabilities()
{
    // A thread started before the drop would keep every right for the life
    // of the process.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime starts a helper thread of its own before main.
    constexpr int kOwnThreads = 2;
#else
    constexpr int kOwnThreads = 1;
#endif
    if (const int threads = ProcessThreadCount(); threads > kOwnThreads)
        throw EError(QString("Cannot drop the capabilities: %1 threads run already, and each would keep its "
                             "own.")
                         .arg(threads));
    // Inherited by every thread and program started from here on: no file
    // capability or set-user-ID bit gives rights back.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        throw EError(QString("Cannot drop the capabilities: %1.").arg(ErrnoText(errno)));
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
