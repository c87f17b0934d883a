#pragma once
// What the agent monitors and how: its command line, and the targets read
// from the desktop's settings file (read only, never written) or named on
// the command line.
#include "probe/TMyThread.h"
#include "probe/engine/ProbeEngine.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>
#include <vector>

namespace kelvaro {

// The agent's own port: the Prometheus list of exporters' default ports has
// given out every port from 9100 to 9999 and goes on from 10000, so the agent
// keeps below both.
inline constexpr int kAgentDefaultPort = 7397;
inline const QString kAgentDefaultListen = QStringLiteral("127.0.0.1:7397");

// One monitored address: the same address in two categories is two targets.
struct TAgentTarget {
    QString Address; // as written
    QString Category;
    bool operator==(const TAgentTarget&) const = default;
    bool operator<(const TAgentTarget& other) const
    {
        return Address != other.Address ? Address < other.Address : Category < other.Category;
    }
};

// How every target is probed.
struct TProbeSettings {
    int IntervalMs = 3000;
    int TimeoutMs = 5000;
    std::size_t Size = kEchoRequestSize;
    TAddressFamily Family = TAddressFamily::Automatic;
    bool operator==(const TProbeSettings&) const = default;
};

// The order of a run to the address, probed as the settings say.
TRunOrder AgentRunOrder(const QString& address, const TProbeSettings& probe);

struct TAgentTargets {
    std::vector<TAgentTarget> Targets; // in the file's order, each once
    // Those whose path is measured hop by hop too (the file's AgentPath
    // mark), and the command line's --path addresses, each once.
    std::vector<TAgentTarget> Paths;
    TProbeSettings Probe;
};

struct TAgentCommand {
    QString SettingsFile;
    QStringList Categories;
    QStringList Targets;
    QStringList Paths;
    // Given on the command line: over the settings file's.
    std::optional<int> IntervalMs;
    std::optional<int> TimeoutMs;
    std::optional<std::size_t> Size;
    std::optional<TAddressFamily> Family;
    QString Listen = kAgentDefaultListen;
    bool Help = false;
    bool Version = false;
};

// The arguments after the program's name. Throws EError with the text for
// the user on anything it cannot use.
TAgentCommand ParseAgentCommand(const QStringList& arguments);
QString AgentUsage();

// The targets and probe settings of the command: the settings file's
// addresses (of the categories named, when any are) with its receive
// time-out, interval and address family, the marked ones' paths too; or the
// command line's targets and paths.
// Throws EError when the file is missing or damaged, names no address, or a
// category does not exist.
TAgentTargets LoadAgentTargets(const TAgentCommand& command);

// A listen address "HOST:PORT" or "[IPv6]:PORT" split; throws EError.
struct TListenAddress {
    QString Host;
    int Port = 0;
    // As the HTTP server takes it: "127.0.0.1:7397", "[::1]:7397".
    QString ServerText() const;
};
TListenAddress ParseListenAddress(const QString& text);
// Throws EError, with the system's reason, when nothing may listen there now
// (the port in use, an address not of this host).
void CheckListenAddress(const TListenAddress& address);

} // namespace kelvaro
