#include "agent/AgentProcess.h"

#include "platform/ErrnoText.h"
#include "platform/Error.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <future>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace kelvaro {

namespace {

int signalPipe[2] = {-1, -1};

void SignalArrived(int signal)
{
    // Only what is safe in a handler: write(2), with errno as it was.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &number, 1);
    errno = saved;
}

} // namespace

TSignalPipe::TSignalPipe()
{
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw EError(QStringLiteral("Cannot make the signal pipe: %1.").arg(ErrnoText(errno)));
    struct sigaction action = {};
    action.sa_handler = SignalArrived;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A scraper that hangs up mid-answer is no reason to end.
    std::signal(SIGPIPE, SIG_IGN);
}

TSignalPipe::~TSignalPipe()
{
    delete notifier_;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
    close(signalPipe[0]);
    close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void TSignalPipe::Listen(std::function<void(int)> received)
{
    received_ = std::move(received);
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, [this] {
        unsigned char number = 0;
        while (read(signalPipe[0], &number, 1) == 1)
            received_(number);
    });
}

void LimitHeap()
{
    mallopt(M_ARENA_MAX, 2);
    // A fixed threshold: glibc raises its own to the size of each large
    // block freed, after which blocks of that size stay in the arenas.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

std::optional<QString> IcmpUnavailable(TProbeEngine& engine, TAddressFamily family)
{
    const bool v4 = engine.SocketKind() != TProbeEngine::TSocketKind::None;
    const bool v6 = engine.SocketKind6() != TProbeEngine::TSocketKind::None;
    if ((family == TAddressFamily::Automatic && (v4 || v6)) || (family == TAddressFamily::IPv4Only && v4) ||
        (family == TAddressFamily::IPv6Only && v6))
        return std::nullopt;
    // The engine words the refusal, with the fix, as it refuses an echo.
    TEchoOrder order;
    order.target = *TIpAddress::FromText(family == TAddressFamily::IPv6Only ? "::1" : "127.0.0.1");
    order.receiveTimeoutMs = 1000;
    std::promise<QString> said;
    std::future<QString> refusal = said.get_future();
    auto echo = [](TProbeEngine& engine, TEchoOrder order,
                   std::promise<QString>& said) -> asio::awaitable<void> {
        QString why;
        try {
            co_await engine.Echo(std::move(order));
        } catch (const std::exception& e) {
            why = ErrorMessage(e);
        }
        said.set_value(why);
    };
    engine.Spawn(echo(engine, order, said));
    const QString why = refusal.get();
    if (why.isEmpty())
        return std::nullopt;
    return why;
}

} // namespace kelvaro
