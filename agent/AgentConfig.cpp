/*
 * Turns the agent's command line into the targets and probe settings it runs with.
 * ParseAgentCommand checks the arguments without touching the settings file; LoadAgentTargets then
 * takes the targets from that file or from the command itself and lays the command's probe options
 * over the result. AgentRunOrder makes the order for one run from those settings. The listen
 * address goes its own way: ParseListenAddress checks its form, CheckListenAddress tries it on a
 * real socket. Bad input at any of these steps is reported by throwing EError with a text meant
 * for the user.
 */
#include "agent/AgentConfig.h"

#include "document/Options.h"
#include "document/SettingsDocument.h"
#include "platform/ErrnoText.h"
#include "platform/Error.h"
#include "platform/IpAddress.h"
#include "platform/XmlDocument.h"

#include <QDomElement>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvaro {

namespace {

// The engine's limits of one echo's size.
constexpr std::size_t kLargestSize = 65000;
// Bounds of --interval alone, from 100 ms to one hour; --timeout is held to kReceiveTimeoutRange,
// and an interval from the settings file to kPacketIntervalRange.
constexpr int kShortestIntervalMs = 100;
constexpr int kLongestIntervalMs = 3600 * 1000;

// "1.5s", "500ms" or a bare number of seconds, in milliseconds.
int ParseDuration(const QString& option, const QString& text, int minMs, int maxMs)
{
    // "ms" has to be tried before "s", since "500ms" ends in both. "500ms" becomes 500 with scale
    // 1, while "1.5s" and "1.5" become 1.5 * 1000 = 1500.
    QString number = text.trimmed();
    double scale = 1000;
    if (number.endsWith(QLatin1String("ms"))) {
        number.chop(2);
        scale = 1;
    } else if (number.endsWith(QLatin1Char('s'))) {
        number.chop(1);
    }
    bool ok = false;
    // The limits are applied before rounding, so 99.6 ms fails a minimum of 100 although it would
    // round to it. They also guarantee that the rounded value fits an int.
    const double value = number.toDouble(&ok) * scale;
    if (!ok || !std::isfinite(value) || value < minMs || value > maxMs)
        throw EError(
            QStringLiteral("%1 takes a duration from %2 ms to %3 s (\"500ms\", \"2s\" or \"2\"), not \"%4\".")
                .arg(option)
                .arg(minMs)
                .arg(maxMs / 1000)
                .arg(text));
    return static_cast<int>(std::lround(value));
}

TAddressFamily ParseFamily(const QString& text)
{
    const QString name = text.trimmed().toLower();
    if (name == QLatin1String("ipv4") || name == QLatin1String("4"))
        return TAddressFamily::IPv4Only;
    if (name == QLatin1String("ipv6") || name == QLatin1String("6"))
        return TAddressFamily::IPv6Only;
    if (name == QLatin1String("auto") || name == QLatin1String("automatic"))
        return TAddressFamily::Automatic;
    throw EError(QStringLiteral("--family takes ipv4, ipv6 or auto, not \"%1\".").arg(text));
}

std::size_t ParseSize(const QString& text)
{
    // The size is read as a 64-bit number and compared before the cast, so an oversized value is
    // refused and never shortened into a valid one.
    bool ok = false;
    const qulonglong size = text.trimmed().toULongLong(&ok);
    if (!ok || size < kEchoRequestSize || size > kLargestSize)
        throw EError(QStringLiteral("--size takes the bytes of an echo request from %1 to %2, not \"%3\".")
                         .arg(kEchoRequestSize)
                         .arg(kLargestSize)
                         .arg(text));
    return static_cast<std::size_t>(size);
}

// The addresses below a category node, depth first, in the file's order;
// those marked for their path also in paths.
void CollectAddresses(const QDomElement& node, const QString& category, const QString& file,
                      std::vector<TAgentTarget>& targets, std::vector<TAgentTarget>& paths)
{
    // The category is handed down unchanged, so an address nested several levels deep still counts
    // under its top-level category. A missing Text attribute is damage and throws, whereas a blank
    // one merely skips that node: its children are still visited.
    for (QDomElement child = node.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (!child.hasAttribute(QStringLiteral("Text")))
            throw EError(QStringLiteral("The settings file %1 is damaged: an address book node has no text.")
                             .arg(file));
        const QString address = child.attribute(QStringLiteral("Text")).trimmed();
        if (!address.isEmpty()) {
            targets.push_back({address, category});
            if (NodeMarkedForPath(child))
                paths.push_back(targets.back());
        }
        CollectAddresses(child, category, file, targets, paths);
    }
}

void KeepFirstOfEach(std::vector<TAgentTarget>& targets)
{
    // insert reports false for a target already in the set, which erases the later copy and keeps
    // the order of the rest. The set is captured by reference because the algorithm may copy the
    // predicate, and all copies must share what was seen.
    std::set<TAgentTarget> seen;
    std::erase_if(targets, [&seen](const TAgentTarget& target) { return !seen.insert(target).second; });
}

TAgentTargets ReadSettingsTargets(const QString& file, const QStringList& categories)
{
    // Checked first so that a wrong path gets its own message instead of a read error.
    if (!QFileInfo(file).isFile())
        throw EError(QStringLiteral("The settings file %1 does not exist.").arg(file));
    // Read only: the desktop owns this file, and nothing here writes it.
    TXMLDocument document;
    document.SetFileName(file);
    try {
        document.Open();
    } catch (const EError& e) {
        throw EError(QStringLiteral("The settings file %1 cannot be read: %2").arg(file, ErrorMessage(e)));
    }
    const QDomElement root = document.Root().toElement();
    if (root.isNull())
        throw EError(QStringLiteral("The settings file %1 is damaged: it has no root element.").arg(file));

    TAgentTargets result;
    // Without an options section the defaults of TOptions stay and pass through the same clamping
    // below.
    TOptions options;
    const QDomElement optionsSection = root.firstChildElement(kOptionsSection);
    if (!optionsSection.isNull())
        ReadOptionsSection(optionsSection, options, {});
    result.Probe.TimeoutMs =
        std::clamp(options.ReceiveTimeoutMs(), kReceiveTimeoutRange.Min, kReceiveTimeoutRange.Max);
    // The option is in seconds and the probe setting in milliseconds. Clamping comes before the
    // multiplication, so a huge number in the file cannot overflow the int.
    result.Probe.IntervalMs =
        std::clamp(options.PacketInterval, kPacketIntervalRange.Min, kPacketIntervalRange.Max) * 1000;
    // Clamping keeps the cast within the values 0 to 2: a stored 7 is taken as 2, a stored -1 as
    // 0. The file supplies no echo size, so Probe.Size keeps its default here.
    result.Probe.Family = static_cast<TAddressFamily>(std::clamp(options.AddressFamily, 0, 2));

    // Gathers the name of each category, chosen or not, for the check and the message after the
    // loop. With no address section the loop does not run and the list stays empty.
    QStringList known;
    const QDomElement addresses = root.firstChildElement(kAddressSection);
    for (QDomElement category = addresses.firstChildElement(); !category.isNull();
         category = category.nextSiblingElement()) {
        if (!category.hasAttribute(QStringLiteral("Text")))
            throw EError(QStringLiteral("The settings file %1 is damaged: an address book node has no text.")
                             .arg(file));
        // The name is not trimmed, unlike the addresses, and has to match a --category value
        // exactly, case included.
        const QString name = category.attribute(QStringLiteral("Text"));
        known.append(name);
        if (categories.isEmpty() || categories.contains(name))
            CollectAddresses(category, name, file, result.Targets, result.Paths);
    }
    // One unknown name fails the whole load, even if other categories matched. The texts go into a
    // single arg call, so a "%1" inside a file or category name is not taken for a placeholder.
    for (const QString& name : categories)
        if (!known.contains(name))
            throw EError(
                QStringLiteral("The settings file %1 has no category \"%2\"; its categories: %3.")
                    .arg(file, name,
                         known.isEmpty() ? QStringLiteral("none") : known.join(QStringLiteral(", "))));
    KeepFirstOfEach(result.Targets);
    KeepFirstOfEach(result.Paths);
    // Checking Targets is enough, because CollectAddresses puts an address in Paths only after
    // adding it to Targets.
    if (result.Targets.empty())
        throw EError(
            categories.isEmpty()
                ? QStringLiteral("The settings file %1 holds no address to monitor.").arg(file)
                : QStringLiteral("The categories %2 of the settings file %1 hold no address to monitor.")
                      .arg(file, categories.join(QStringLiteral(", "))));
    return result;
}

} // namespace

// TAgent::Start uses this for each monitor run. Time-out and interval are passed on in
// milliseconds, and the values are not checked again: the range checks belong to the parsing and
// loading above.
TRunOrder AgentRunOrder(const QString& address, const TProbeSettings& probe)
{
    TRunOrder order;
    order.Address = address;
    order.Caption = address;
    order.HopLimit = 30; // as the desktop's monitors and path windows
    order.ClearFirst = false;
    order.ResolveNames = false;
    order.ReceiveTimeout = probe.TimeoutMs;
    order.Interval = probe.IntervalMs;
    order.Family = probe.Family;
    order.PacketSize = probe.Size;
    return order;
}

QString AgentUsage()
{
    // The size limits and the listen address are filled in from the constants, but the defaults of
    // 3s and 5000ms are plain text and must be edited by hand when the probe defaults change.
    return QStringLiteral(
               "Usage: kelvaro-agent --settings FILE [--category NAME]... [options]\n"
               "       kelvaro-agent [--target ADDRESS]... [--path ADDRESS]... [options]\n"
               "\n"
               "Monitors addresses with ICMP echoes and serves their figures to Prometheus at\n"
               "http://LISTEN/metrics.\n"
               "\n"
               "  --settings FILE     monitor every address of Kelvaro's settings file (read only),\n"
               "                      with its receive time-out, interval and address family;\n"
               "                      the path of those marked \"Path in Agent\" too, hop by hop\n"
               "  --category NAME     only the addresses of this category of the file (repeatable)\n"
               "  --target ADDRESS    monitor this name or address (repeatable)\n"
               "  --path ADDRESS      measure every hop of the route to this name or address\n"
               "                      (repeatable)\n"
               "  --interval TIME     between a target's echoes (\"2s\", \"500ms\"; default 3s)\n"
               "  --timeout TIME      how long to wait for each reply (default 5000ms)\n"
               "  --size BYTES        bytes of each echo request, ICMP header included (%1 to %2)\n"
               "  -4, -6, --family F  which addresses of a name to probe: ipv4, ipv6 or auto\n"
               "  --listen HOST:PORT  where to serve the metrics (default %3; \"[::1]:PORT\" for IPv6)\n"
               "  --help              show this text\n"
               "  --version           show the version\n"
               "\n"
               "SIGHUP reads the settings file again; SIGTERM and SIGINT end the agent.\n")
        .arg(kEchoRequestSize)
        .arg(kLargestSize)
        .arg(kAgentDefaultListen);
}

TAgentCommand ParseAgentCommand(const QStringList& arguments)
{
    // The list must not include the program name, as reading starts at index 0. Repeated
    // --category, --target and --path add up; for the other options with a value the last one
    // wins, and -4, -6 and --family all set the same field.
    TAgentCommand command;
    for (int i = 0; i < arguments.size(); ++i) {
        QString option = arguments[i];
        QString value;
        bool inlineValue = false;
        // Only the first "=" separates, so "--category=a=b" gives the option "--category" and the
        // value "a=b".
        if (option.startsWith(QLatin1String("--")) && option.contains(QLatin1Char('='))) {
            value = option.section(QLatin1Char('='), 1);
            option = option.section(QLatin1Char('='), 0, 0);
            inlineValue = true;
        }
        // Taking the next argument advances the loop's own i, so that the value is not then read
        // as an option. The inlineValue flag, not an empty value, decides: "--target=" yields an
        // empty text and leaves the next argument alone.
        const auto takeValue = [&]() -> QString {
            if (inlineValue)
                return value;
            if (i + 1 >= arguments.size())
                throw EError(QStringLiteral("%1 needs a value.").arg(option));
            return arguments[++i];
        };
        if (option == QLatin1String("--help") || option == QLatin1String("-h"))
            command.Help = true;
        else if (option == QLatin1String("--version"))
            command.Version = true;
        else if (option == QLatin1String("--settings"))
            command.SettingsFile = takeValue();
        else if (option == QLatin1String("--category"))
            command.Categories.append(takeValue());
        else if (option == QLatin1String("--target"))
            command.Targets.append(takeValue().trimmed());
        else if (option == QLatin1String("--path"))
            command.Paths.append(takeValue().trimmed());
        else if (option == QLatin1String("--interval"))
            command.IntervalMs = ParseDuration(option, takeValue(), kShortestIntervalMs, kLongestIntervalMs);
        else if (option == QLatin1String("--timeout"))
            command.TimeoutMs =
                ParseDuration(option, takeValue(), kReceiveTimeoutRange.Min, kReceiveTimeoutRange.Max);
        else if (option == QLatin1String("--size"))
            command.Size = ParseSize(takeValue());
        else if (option == QLatin1String("--family"))
            command.Family = ParseFamily(takeValue());
        else if (option == QLatin1String("-4"))
            command.Family = TAddressFamily::IPv4Only;
        else if (option == QLatin1String("-6"))
            command.Family = TAddressFamily::IPv6Only;
        else if (option == QLatin1String("--listen"))
            command.Listen = takeValue();
        else
            throw EError(
                QStringLiteral("Unknown argument \"%1\"; --help lists the options.").arg(arguments[i]));
    }
    // Help and version need no targets, so they leave before the checks of the combination. A bad
    // argument anywhere on the line has already thrown by now, even beside --help.
    if (command.Help || command.Version)
        return command;
    // Throws when both sides agree: nothing given makes them true and true, a file together with a
    // target false and false. A lone --path gives true and false and passes.
    if (command.SettingsFile.isEmpty() == (command.Targets.isEmpty() && command.Paths.isEmpty()))
        throw EError(
            QStringLiteral("Give either --settings FILE or one --target or --path ADDRESS or more."));
    if (!command.Categories.isEmpty() && command.SettingsFile.isEmpty())
        throw EError(QStringLiteral("--category needs --settings FILE."));
    // The values were trimmed when taken, so one made of spaces is caught here as well.
    for (const QString& target : command.Targets)
        if (target.isEmpty())
            throw EError(QStringLiteral("--target needs a name or an address."));
    for (const QString& path : command.Paths)
        if (path.isEmpty())
            throw EError(QStringLiteral("--path needs a name or an address."));
    // The result is dropped; the call makes a malformed address fail along with the other
    // arguments, while the command keeps the text.
    ParseListenAddress(command.Listen);
    return command;
}

// Expects a command that passed ParseAgentCommand, which ensures that exactly one of the two
// sources is filled. The command is not changed, so it can be loaded again to pick up an edited
// settings file.
TAgentTargets LoadAgentTargets(const TAgentCommand& command)
{
    TAgentTargets result;
    if (!command.SettingsFile.isEmpty()) {
        result = ReadSettingsTargets(command.SettingsFile, command.Categories);
    } else {
        for (const QString& address : command.Targets)
            result.Targets.push_back({address, QString()});
        for (const QString& address : command.Paths)
            result.Paths.push_back({address, QString()});
        KeepFirstOfEach(result.Targets);
        KeepFirstOfEach(result.Paths);
    }
    // An option given on the command line beats the settings file, and what is not given keeps the
    // file's value or the default. With 5000 ms from the file, --interval 500ms gives 500.
    result.Probe.IntervalMs = command.IntervalMs.value_or(result.Probe.IntervalMs);
    result.Probe.TimeoutMs = command.TimeoutMs.value_or(result.Probe.TimeoutMs);
    result.Probe.Size = command.Size.value_or(result.Probe.Size);
    result.Probe.Family = command.Family.value_or(result.Probe.Family);
    return result;
}

QString TListenAddress::ServerText() const
{
    // Host is kept without brackets, and a colon in it means IPv6: "::1" with port 8080 becomes
    // "[::1]:8080", the form ParseListenAddress reads.
    const QString host = Host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(Host) : Host;
    return QStringLiteral("%1:%2").arg(host).arg(Port);
}

TListenAddress ParseListenAddress(const QString& text)
{
    const auto bad = [&text] {
        return EError(
            QStringLiteral(
                "--listen takes HOST:PORT with a numeric address, such as %1 or [::1]:%2, not \"%3\".")
                .arg(kAgentDefaultListen)
                .arg(kAgentDefaultPort)
                .arg(text));
    };
    // The last colon divides host and port, as an IPv6 address has colons of its own. No colon
    // gives -1 and an empty host gives 0, and both are refused.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        throw bad();
    QString host = text.left(colon);
    // "[::1]:80" leaves "::1". Without brackets "::1:80" could be an address alone or one with a
    // port, so it is refused; so is "[::1]" without a port, whose last colon leaves "[:" as host.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        throw bad();
    bool ok = false;
    const int port = text.mid(colon + 1).toInt(&ok);
    // Port 0 is accepted; binding to it lets the system choose a free port.
    if (!ok || port < 0 || port > 65535 || !TIpAddress::FromText(host.toStdString()))
        throw bad();
    return {host, port};
}

// Binds a socket to the address and closes it again, so that an unusable address or port is
// reported as an EError. The port is not held afterwards. Port must lie within 0 to 65535, as
// ParseListenAddress ensures, since it is cast to 16 bits.
void CheckListenAddress(const TListenAddress& address)
{
    const std::optional<TIpAddress> ip = TIpAddress::FromText(address.Host.toStdString());
    if (!ip)
        throw EError(QStringLiteral("\"%1\" is not an address.").arg(address.Host));
    const int fd = socket(ip->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw EError(QStringLiteral("Cannot listen on %1: %2.").arg(address.ServerText(), ErrnoText(errno)));
    // As the HTTP server binds: reusing a port whose connections wait to close.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Both forms get the port, in network byte order, but only the one matching the address's
    // family goes to bind.
    sockaddr_in v4 = ip->V4();
    sockaddr_in6 v6 = ip->V6();
    const uint16_t port = htons(static_cast<uint16_t>(address.Port));
    v4.sin_port = port;
    v6.sin6_port = port;
    const int result = ip->IsV6() ? bind(fd, reinterpret_cast<const sockaddr*>(&v6), sizeof v6)
                                  : bind(fd, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    // Saved before close, which may overwrite errno and so spoil the reason given in the message.
    const int error = errno;
    close(fd);
    if (result != 0)
        throw EError(QStringLiteral("Cannot listen on %1: %2.").arg(address.ServerText(), ErrnoText(error)));
}

} // namespace kelvaro
