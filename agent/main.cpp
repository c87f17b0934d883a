#include "agent/Agent.h"
#include "agent/AgentConfig.h"
#include "agent/AgentMetrics.h"
#include "agent/AgentPathMetrics.h"
#include "agent/AgentProcess.h"
#include "agent/MetricsServer.h"
#include "platform/Error.h"
#include "platform/MainThread.h"
#include "probe/engine/ProbeEngine.h"

#include "InstallSettings.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

void Say(const QString& text)
{
    std::fprintf(stderr, "kelvaro-agent: %s\n", text.toLocal8Bit().constData());
}

QString Targets(const kelvaro::TAgentTargets& targets)
{
    const std::size_t count = targets.Targets.size();
    const QString text = QStringLiteral("%1 target%2").arg(count).arg(count == 1 ? "" : "s");
    const std::size_t paths = targets.Paths.size();
    if (paths == 0)
        return text;
    return text + QStringLiteral(" and %1 path%2").arg(paths).arg(paths == 1 ? "" : "s");
}

} // namespace

int main(int argc, char** argv)
{
    using namespace kelvaro;
    LimitHeap();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    TAgentCommand command;
    TAgentTargets targets;
    TListenAddress listen;
    try {
        command = ParseAgentCommand(arguments);
        if (command.Help) {
            std::fputs(AgentUsage().toLocal8Bit().constData(), stdout);
            return 0;
        }
        if (command.Version) {
            std::printf("kelvaro-agent %s\n", KELVARO_FILE_VERSION);
            return 0;
        }
        targets = LoadAgentTargets(command);
        listen = ParseListenAddress(command.Listen);
        CheckListenAddress(listen);
    } catch (const EError& e) {
        Say(ErrorMessage(e));
        return 2;
    }

    // The handlers and the raw-socket right's only use come before any
    // thread: the engine opens its sockets, then every capability goes.
    std::unique_ptr<TSignalPipe> signalPipe;
    std::unique_ptr<TProbeEngine> engine;
    try {
        signalPipe = std::make_unique<TSignalPipe>();
        engine = std::make_unique<TProbeEngine>(DropAllCapabilities);
    } catch (const EError& e) {
        Say(ErrorMessage(e));
        return 1;
    }
    if (const std::optional<QString> why = IcmpUnavailable(*engine, targets.Probe.Family)) {
        Say(*why);
        return 1;
    }

    QCoreApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("kelvaro-agent"));
    // The board's steps come to this thread through our own queue, as the
    // desktop's do, not through Qt's, whose hand-over the thread checkers
    // cannot see.
    PrepareMainThreadCalls();
    const auto metrics = std::make_shared<TAgentMetrics>(QStringLiteral(KELVARO_FILE_VERSION));
    const auto pathMetrics = std::make_shared<TAgentPathMetrics>();
    std::unique_ptr<TMetricsServer> exposer;
    try {
        exposer = std::make_unique<TMetricsServer>(listen.ServerText().toStdString(), 2);
    } catch (const std::exception& e) {
        Say(QStringLiteral("Cannot listen on %1: %2").arg(listen.ServerText(), QString::fromUtf8(e.what())));
        return 1;
    }
    metrics->ExposeEngine(engine.get());
    exposer->RegisterCollectable(metrics);
    exposer->RegisterCollectable(pathMetrics);
    const std::vector<int> ports = exposer->GetListeningPorts();
    listen.Port = ports.empty() ? listen.Port : ports.front();

    int status = 0;
    {
        TAgent agent(*engine, *metrics, *pathMetrics, Say);
        agent.SetTargets(targets);
        Say(QStringLiteral("monitoring %1; metrics at http://%2/metrics")
                .arg(Targets(targets))
                .arg(listen.ServerText()));
        signalPipe->Listen([&](int signal) {
            if (signal != SIGHUP) {
                QCoreApplication::quit();
                return;
            }
            try {
                targets = LoadAgentTargets(command);
                agent.SetTargets(targets);
                Say(QStringLiteral("read the targets again: monitoring %1").arg(Targets(targets)));
            } catch (const EError& e) {
                Say(QStringLiteral("%1 The targets of before stay: %2.")
                        .arg(ErrorMessage(e), Targets(targets)));
            }
        });
        status = application.exec();
    }
    // No echo after the signal; the HTTP server then takes up to the
    // quantum of its accept loop (civetweb's, compiled in) to stop.
    engine->Stop();
    exposer.reset();
    return status;
}
