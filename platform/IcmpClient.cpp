#include "platform/IcmpClient.h"

#include "platform/Error.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvaro {

namespace {

// Large enough for any IPv4 datagram: nothing is ever cut short.
constexpr std::size_t kReceiveBufferSize = 65536;
constexpr int64_t kNsPerMs = 1000000;

int64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    TFd(TFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }

private:
    int fd_;
};


std::string ReadSmallFile(const char* path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(256).trimmed().toStdString();
}

std::vector<unsigned> ProcessGroups()
{
    std::vector<unsigned> groups = {getgid(), getegid()};
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> more(count);
        const int got = getgroups(count, more.data());
        for (int i = 0; i < got; ++i)
            groups.push_back(more[i]);
    }
    return groups;
}

QString ExecutablePath()
{
    const QString path = QFileInfo("/proc/self/exe").symLinkTarget();
    return path.isEmpty() ? QString("<program>") : path;
}

struct TIcmpSocket {
    TFd fd;
    TIdIcmpClient::TSocketKind kind = TIdIcmpClient::TSocketKind::None;
};

// The only place that needs rights. The raw socket first: it sees the IP
// header (reply TTL, sizes) and errors in plain packets. The unprivileged
// socket where raw is refused.
TIcmpSocket OpenIcmpSocket()
{
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (raw >= 0)
        return {TFd(raw), TIdIcmpClient::TSocketKind::Raw};
    const int rawErrno = errno;
    // EPERM: neither root nor CAP_NET_RAW. EACCES: refused by a security
    // module. Both leave the unprivileged socket to try; anything else (no
    // descriptors, no memory) would fail the same way there.
    if (rawErrno != EPERM && rawErrno != EACCES)
        throw EError(QString("Cannot open an ICMP socket: %1.").arg(ErrnoText(rawErrno)));

    const int datagram = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (datagram >= 0)
        return {TFd(datagram), TIdIcmpClient::TSocketKind::Datagram};
    const int datagramErrno = errno;
    // EACCES: no group of ours lies in net.ipv4.ping_group_range.
    // EPERM: refused by a security module or seccomp. EPROTONOSUPPORT or
    // ESOCKTNOSUPPORT: a kernel built without these sockets. For all of them
    // only a change of rights helps, which the advice names.
    if (datagramErrno != EACCES && datagramErrno != EPERM && datagramErrno != EPROTONOSUPPORT &&
        datagramErrno != ESOCKTNOSUPPORT)
        throw EError(QString("Cannot open an ICMP socket: %1.").arg(ErrnoText(datagramErrno)));

    throw EError(IcmpPermissionAdviceHere(rawErrno, datagramErrno));
}

// Wait for the socket until the deadline; false when it has passed.
bool WaitReadable(int fd, int64_t deadlineNs)
{
    for (;;) {
        const int64_t remaining = deadlineNs - MonotonicNs();
        if (remaining <= 0)
            return false;
        timespec wait{static_cast<time_t>(remaining / 1000000000), static_cast<long>(remaining % 1000000000)};
        // POLLERR is always reported: the unprivileged socket raises it for a
        // queued ICMP error, and it stays raised until the queue is read.
        pollfd entry{fd, POLLIN, 0};
        const int ready = ppoll(&entry, 1, &wait, nullptr);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            throw EError(QString("Cannot wait for the echo reply: %1.").arg(ErrnoText(errno)));
    }
}

// What one read gave: the answer, something else (skipped), or nothing
// more queued.
enum class TRead { Answer, Skipped, Empty };

// A read that failed: EAGAIN means the queue is empty. On the unprivileged
// socket a plain read also reports a pending ICMP error once; its details
// wait in the error queue, so it counts as empty too.
TRead ReadFailed(int error)
{
    switch (error) {
    case EAGAIN:
    case EINTR:
        return TRead::Empty;
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOMEM:
    case ENOTSOCK:
        throw EError(QString("Cannot receive the echo reply: %1.").arg(ErrnoText(error)));
    default:
        return TRead::Empty;
    }
}

uint8_t ControlTtl(msghdr& message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL) {
            int ttl = 0;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            return static_cast<uint8_t>(ttl);
        }
    return 0;
}

class TEchoExchange {
public:
    TEchoExchange(int fd, const TEchoKey& key, TEchoCounters& counters)
        : fd_(fd), key_(key), counters_(counters), buffer_(ReceiveBuffer())
    {
    }

    TIcmpVerdict verdict;
    int64_t answeredAtNs = 0;

    // Raw socket: whole datagrams; the filter dropped most foreign ones
    // already, the decoder checks everything.
    TRead ReadRaw()
    {
        const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0)
            return ReadFailed(errno);
        if (static_cast<std::size_t>(n) > buffer_.size())
            return Outcome(false);
        verdict = DecodeRawReply({buffer_.data(), static_cast<std::size_t>(n)}, key_);
        return Outcome(verdict.ours);
    }

    // Unprivileged socket, normal queue: echo replies without IP header,
    // the TTL in a control message.
    TRead ReadDatagram()
    {
        sockaddr_in from{};
        alignas(cmsghdr) char control[256];
        msghdr message = Message(&from, control, sizeof control);
        const ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0)
            return ReadFailed(errno);
        if (static_cast<std::size_t>(n) > buffer_.size())
            return Outcome(false);
        verdict = DecodeDatagramReply({buffer_.data(), static_cast<std::size_t>(n)}, key_);
        if (!verdict.ours)
            return Outcome(false);
        verdict.fromAddress = from.sin_addr.s_addr;
        verdict.timeToLive = ControlTtl(message);
        return Outcome(true);
    }

    // Unprivileged socket, error queue: time exceeded, unreachable and the
    // like, each with the sender's address and the quoted request.
    TRead ReadError()
    {
        sockaddr_in ignored{};
        alignas(cmsghdr) char control[512];
        msghdr message = Message(&ignored, control, sizeof control);
        const ssize_t n = recvmsg(fd_, &message, MSG_ERRQUEUE | MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0)
            return ReadFailed(errno);
        const sock_extended_err* error = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR)
                error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        if (error == nullptr || error->ee_origin != SO_EE_ORIGIN_ICMP ||
            static_cast<std::size_t>(n) > buffer_.size())
            return Outcome(false);
        verdict = DecodeDatagramError(error->ee_type, error->ee_code,
                                      {buffer_.data(), static_cast<std::size_t>(n)}, key_);
        if (!verdict.ours)
            return Outcome(false);
        const auto* offender = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(error));
        if (offender->sin_family == AF_INET)
            verdict.fromAddress = offender->sin_addr.s_addr;
        verdict.timeToLive = ControlTtl(message);
        return Outcome(true);
    }

    // Whatever is queued before the request leaves: answers to someone else,
    // and on the raw socket what slipped in before the filter was attached.
    // On the unprivileged socket a queued error would also fail the next
    // send (the socket's pending error) without sending anything.
    void Drain(bool errorQueueToo)
    {
        while (recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0)
            ++counters_.drained;
        while (errorQueueToo &&
               recv(fd_, buffer_.data(), buffer_.size(), MSG_ERRQUEUE | MSG_DONTWAIT | MSG_TRUNC) >= 0)
            ++counters_.drained;
    }

private:
    msghdr Message(sockaddr_in* from, char* control, std::size_t controlSize)
    {
        iov_ = {buffer_.data(), buffer_.size()};
        msghdr message{};
        message.msg_name = from;
        message.msg_namelen = sizeof *from;
        message.msg_iov = &iov_;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = controlSize;
        return message;
    }

    TRead Outcome(bool ours)
    {
        if (ours) {
            answeredAtNs = MonotonicNs();
            return TRead::Answer;
        }
        ++counters_.skipped;
        return TRead::Skipped;
    }

    int fd_;
    const TEchoKey& key_;
    TEchoCounters& counters_;
    std::span<uint8_t> buffer_;
    iovec iov_{};

    // One per thread, kept between echoes: a fresh 64 KiB buffer for every
    // echo would cost more than the echo itself.
    static std::span<uint8_t> ReceiveBuffer()
    {
        thread_local std::vector<uint8_t> buffer(kReceiveBufferSize);
        return buffer;
    }
};

QString ShellQuoted(const std::string& text)
{
    const QString path = QString::fromStdString(text);
    static const QString plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+";
    bool needsQuotes = path.isEmpty();
    for (const QChar c : path)
        needsQuotes = needsQuotes || !plain.contains(c);
    if (!needsQuotes)
        return path;
    QString quoted = path;
    quoted.replace("'", "'\\''");
    return "'" + quoted + "'";
}

} // namespace

QString ErrnoText(int error)
{
    return QString::fromStdString(std::system_category().message(error));
}

QString AddressText(uint32_t networkOrder)
{
    // Dotted decimal as inet_ntop writes it, made here because inet_ntop
    // formats through sprintf, a measurable part of every reply.
    char text[INET_ADDRSTRLEN];
    char* end = text;
    const auto* octets = reinterpret_cast<const unsigned char*>(&networkOrder);
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            *end++ = '.';
        const unsigned octet = octets[i];
        if (octet >= 100)
            *end++ = char('0' + octet / 100);
        if (octet >= 10)
            *end++ = char('0' + octet / 10 % 10);
        *end++ = char('0' + octet % 10);
    }
    return QString::fromLatin1(text, end - text);
}

QString AddressText(const in6_addr& address, uint32_t scopeId)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, text, sizeof text);
    QString result = QString::fromLatin1(text);
    if (scopeId != 0) {
        char name[IF_NAMESIZE] = {};
        result += QLatin1Char('%') + (if_indextoname(scopeId, name) != nullptr ? QString::fromLatin1(name)
                                                                                : QString::number(scopeId));
    }
    return result;
}

TIpAddress::TIpAddress(const sockaddr_in& v4)
{
    address_.v4 = v4;
    address_.v4.sin_family = AF_INET;
    address_.v4.sin_port = 0;
}

TIpAddress::TIpAddress(const sockaddr_in6& v6)
{
    address_.v6 = v6;
    address_.v6.sin6_family = AF_INET6;
    address_.v6.sin6_port = 0;
    address_.v6.sin6_flowinfo = 0;
}

TIpAddress TIpAddress::FromSockaddr(const sockaddr* address, socklen_t length)
{
    if (address == nullptr)
        return {};
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return TIpAddress(v4);
    }
    if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return TIpAddress(v6);
    }
    return {};
}

std::optional<TIpAddress> TIpAddress::FromText(const std::string& text)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1)
        return TIpAddress(v4);
    const std::size_t percent = text.find('%');
    const std::string bare = text.substr(0, percent);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) != 1)
        return std::nullopt;
    if (percent != std::string::npos) {
        const std::string zone = text.substr(percent + 1);
        if (zone.empty())
            return std::nullopt;
        unsigned index = if_nametoindex(zone.c_str());
        if (index == 0) {
            // A link number, as "fe80::1%2".
            char* end = nullptr;
            errno = 0;
            const unsigned long number = std::strtoul(zone.c_str(), &end, 10);
            if (errno != 0 || *end != '\0' || !std::isdigit(static_cast<unsigned char>(zone[0])) ||
                number == 0 || number > UINT32_MAX)
                return std::nullopt;
            index = static_cast<unsigned>(number);
        }
        v6.sin6_scope_id = index;
    }
    return TIpAddress(v6);
}

socklen_t TIpAddress::Length() const
{
    switch (Family()) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

QString TIpAddress::Text() const
{
    switch (Family()) {
    case AF_INET:
        return AddressText(address_.v4.sin_addr.s_addr);
    case AF_INET6:
        return AddressText(address_.v6.sin6_addr, address_.v6.sin6_scope_id);
    default:
        return {};
    }
}

bool TIpAddress::operator==(const TIpAddress& other) const
{
    if (Family() != other.Family())
        return false;
    switch (Family()) {
    case AF_INET:
        return address_.v4.sin_addr.s_addr == other.address_.v4.sin_addr.s_addr;
    case AF_INET6:
        return std::memcmp(&address_.v6.sin6_addr, &other.address_.v6.sin6_addr, sizeof(in6_addr)) == 0 &&
               address_.v6.sin6_scope_id == other.address_.v6.sin6_scope_id;
    default:
        return true;
    }
}

TIpAddress ResolveIpAddress(const QString& host, int family)
{
    const QByteArray name = host.trimmed().toUtf8();
    // A name with a NUL inside would be cut there by the resolver and look up
    // something else than the user wrote.
    if (name.isEmpty() || name.contains('\0'))
        throw EError(QString("Cannot resolve \"%1\": no valid host name or address.").arg(host));
    // Both families asked for, so that a name without the wanted one says so.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* result = nullptr;
    const int status = getaddrinfo(name.constData(), nullptr, &hints, &result);
    if (status != 0 || result == nullptr) {
        const QString reason =
            status == EAI_SYSTEM ? ErrnoText(errno) : QString::fromUtf8(gai_strerror(status));
        if (result)
            freeaddrinfo(result);
        throw EError(QString("Cannot resolve \"%1\": %2.").arg(host, reason));
    }
    TIpAddress address;
    for (const addrinfo* entry = result; entry != nullptr && address.Family() == AF_UNSPEC;
         entry = entry->ai_next)
        if (family == AF_UNSPEC || entry->ai_family == family)
            address = TIpAddress::FromSockaddr(entry->ai_addr, entry->ai_addrlen);
    freeaddrinfo(result);
    if (address.Family() == AF_UNSPEC)
        throw EError(QString("Cannot resolve \"%1\": it has no %2 address.")
                         .arg(host, family == AF_INET6 ? "IPv6" : "IPv4"));
    return address;
}

in_addr ResolveIPv4Address(const QString& host)
{
    return ResolveIpAddress(host, AF_INET).V4().sin_addr;
}

QString IcmpPermissionAdviceHere(int rawErrno, int datagramErrno)
{
    TIcmpPermissionFacts facts;
    facts.pingGroupRange = ReadSmallFile("/proc/sys/net/ipv4/ping_group_range");
    facts.groups = ProcessGroups();
    facts.executablePath = ExecutablePath().toStdString();
    facts.rawErrno = rawErrno;
    facts.datagramErrno = datagramErrno;
    return IcmpPermissionAdvice(facts);
}

void SetIcmpSocketOption(int fd, int level, int name, int value, const char* what)
{
    if (setsockopt(fd, level, name, &value, sizeof value) != 0)
        throw EError(QString("Cannot set up the ICMP socket (%1): %2.").arg(what, ErrnoText(errno)));
}

uint16_t NextIcmpIdentifier()
{
    static std::atomic<uint16_t> next{static_cast<uint16_t>(getpid())};
    uint16_t identifier = 0;
    // 0 would ask the kernel to choose the unprivileged socket's port.
    while (identifier == 0)
        identifier = next.fetch_add(1);
    return identifier;
}

// The unprivileged socket's identifier is its "port": the kernel writes it
// into every request and hands the socket only replies carrying it. Sockets
// of this kind allow address reuse by default, so a second socket bound to
// the same identifier would silently take the first one's replies; with reuse
// off the clash fails with EADDRINUSE and the next identifier is tried.
uint16_t BindIcmpIdentifier(int fd, int family)
{
    SetIcmpSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 0, "address reuse");
    for (int attempt = 0; attempt < 65536; ++attempt) {
        const uint16_t identifier = NextIcmpIdentifier();
        // The port's two bytes go out as the identifier's bytes in this order:
        // low byte first, as every field of our requests.
        const uint8_t bytes[2] = {static_cast<uint8_t>(identifier), static_cast<uint8_t>(identifier >> 8)};
        int result = -1;
        if (family == AF_INET6) {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            std::memcpy(&local.sin6_port, bytes, sizeof bytes);
            result = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        } else {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            std::memcpy(&local.sin_port, bytes, sizeof bytes);
            result = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        }
        if (result == 0)
            return identifier;
        if (errno != EADDRINUSE)
            throw EError(QString("Cannot set up the ICMP socket (identifier): %1.").arg(ErrnoText(errno)));
    }
    throw EError("Cannot set up the ICMP socket: every ICMP identifier is in use.");
}

QString IcmpPermissionAdvice(const TIcmpPermissionFacts& facts)
{
    const QString head = QString("No permission to send ICMP echo requests: a raw ICMP socket needs root or "
                                 "the capability CAP_NET_RAW (%1), and the unprivileged ICMP socket was "
                                 "refused (%2).")
                             .arg(ErrnoText(facts.rawErrno), ErrnoText(facts.datagramErrno));
    // The sysctl helps only when it is what refused us: EACCES with none of
    // our groups inside the allowed range.
    bool rangeExcludesUs = false;
    unsigned long long low = 0, high = 0;
    if (facts.datagramErrno == EACCES &&
        std::sscanf(facts.pingGroupRange.c_str(), "%llu %llu", &low, &high) == 2) {
        rangeExcludesUs = true;
        for (const unsigned group : facts.groups)
            if (group >= low && group <= high)
                rangeExcludesUs = false;
    }
    if (rangeExcludesUs)
        return head + QString("\nUnprivileged ICMP sockets are not allowed for your groups "
                              "(net.ipv4.ping_group_range is \"%1\"). To allow them, run:\n"
                              "sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"")
                          .arg(QString::fromStdString(facts.pingGroupRange).simplified());
    return head + QString("\nTo give this program the right to raw ICMP sockets, run:\n"
                          "sudo setcap cap_net_raw+ep %1")
                      .arg(ShellQuoted(facts.executablePath));
}

void TIdIcmpClient::Ping(const QString& payload, uint16_t sequenceNumber)
{
    counters_ = {};
    lastSocketKind_ = TSocketKind::None;
    if (sequenceNumber == 0) {
        if (++runningSequence_ == 0)
            ++runningSequence_;
        sequenceNumber = runningSequence_;
    }

    lastTarget_.clear();
    const in_addr target = ResolveIPv4Address(Host);
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &target, dotted, sizeof dotted);
    lastTarget_ = QString::fromLatin1(dotted);
    if (ttl_ < 1 || ttl_ > 255)
        throw EError(QString("The time to live must lie between 1 and 255, not %1.").arg(ttl_));

    // The tick goes out with the request and must come back with its answer;
    // it never repeats within one client, so a late answer to this client's
    // previous echo is never taken for this one.
    TEchoKey key;
    key.sequence = sequenceNumber;
    key.payloadText = payload.toUtf8().toStdString();
    key.identifier = static_cast<uint16_t>(getpid());
    key.tick = static_cast<uint32_t>(MonotonicNs() / kNsPerMs);
    if (key.tick == lastTick_)
        ++key.tick;
    lastTick_ = key.tick;
    // Ready before the socket exists: a raw socket takes a copy of every ICMP
    // packet of the host until its filter is on.
    const std::vector<sock_filter> program = BuildEchoFilter(key);
    const sock_fprog filter{static_cast<unsigned short>(program.size()),
                            const_cast<sock_filter*>(program.data())};

    TIcmpSocket icmp = OpenIcmpSocket();
    lastSocketKind_ = icmp.kind;
    const int fd = icmp.fd.get();
    const bool raw = icmp.kind == TSocketKind::Raw;
    if (raw) {
        if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0)
            throw EError(QString("Cannot set up the ICMP socket (filter): %1.").arg(ErrnoText(errno)));
    } else {
        // The kernel puts the socket's own identifier into the request and
        // hands it only replies carrying it.
        key.identifier = BindIcmpIdentifier(fd);
        SetIcmpSocketOption(fd, IPPROTO_IP, IP_RECVTTL, 1, "reply TTL");
        SetIcmpSocketOption(fd, IPPROTO_IP, IP_RECVERR, 1, "ICMP errors");
    }
    SetIcmpSocketOption(fd, IPPROTO_IP, IP_TTL, ttl_, "time to live");

    TEchoExchange exchange(fd, key, counters_);
    // Packets queued between socket() and the filter were not filtered.
    exchange.Drain(!raw);

    const std::vector<uint8_t> request = BuildEchoRequest(key);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr = target;
    const int64_t startNs = MonotonicNs();
    const int64_t deadlineNs = startNs + int64_t(std::max(ReceiveTimeout, 0)) * kNsPerMs;
    for (;;) {
        if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                   sizeof destination) >= 0)
            break;
        if (errno != EINTR)
            throw EError(QString("Cannot send the echo request to %1: %2.")
                             .arg(AddressText(target.s_addr), ErrnoText(errno)));
    }

    // An echo that could not be sent leaves the record of the one before.
    replyStatus_ = TReplyStatus{};
    replyStatus_.SequenceId = sequenceNumber;

    // Read all that is queued, then wait again; never past the deadline,
    // however much foreign traffic keeps coming.
    bool answered = false;
    while (!answered && WaitReadable(fd, deadlineNs)) {
        if (raw) {
            TRead read = TRead::Skipped;
            while (read == TRead::Skipped && MonotonicNs() < deadlineNs)
                read = exchange.ReadRaw();
            answered = read == TRead::Answer;
        } else {
            TRead read = TRead::Skipped;
            while (read == TRead::Skipped && MonotonicNs() < deadlineNs)
                read = exchange.ReadError();
            answered = read == TRead::Answer;
            read = TRead::Skipped;
            while (!answered && read == TRead::Skipped && MonotonicNs() < deadlineNs)
                read = exchange.ReadDatagram();
            answered = answered || read == TRead::Answer;
        }
    }

    if (!answered) {
        // Nothing of ours came: the record says so, with the time waited.
        replyStatus_.SetRoundTripTime(MonotonicNs() - startNs);
        return;
    }
    const TIcmpVerdict& verdict = exchange.verdict;
    replyStatus_.ReplyStatusType = verdict.kind;
    replyStatus_.FromIpAddress = AddressText(verdict.fromAddress);
    replyStatus_.BytesReceived = verdict.bytes;
    replyStatus_.TimeToLive = verdict.timeToLive;
    replyStatus_.MsgType = verdict.type;
    replyStatus_.MsgCode = verdict.code;
    replyStatus_.SetRoundTripTime(exchange.answeredAtNs - startNs);
}

void TReplyStatus::SetRoundTripTime(int64_t nanoseconds)
{
    const auto clamp = [](int64_t value) {
        return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
    };
    MsRoundTripTime = clamp(nanoseconds / kNsPerMs);
    UsRoundTripTime = clamp(nanoseconds / 1000);
}

void TIdIcmpClient::SetReplyStatus(const TReplyStatus& status)
{
    replyStatus_ = status;
}

} // namespace kelvaro
