// Many monitor graphs at once, as 255 monitor windows would hold them: every
// graph gets one echo a round (a second of monitoring at one echo a second)
// and the event loop paints; the CPU per round is the graphs' whole cost.
//
//   bench_graph_windows [windows] [rounds] [layout] [span]
//     layout: mdi (cascaded child windows of one 1280 x 900 workspace, as the
//             program opens them), mditiled (the same, tiled: every graph in
//             view at once), tiled (every graph a 600 x 200 top-level window of
//             its own, all in view) or hidden (no graph shown)
//     span:   ten (10 minutes, the axis moves with every echo), hour or day
#include "bench/graph/GraphFixtures.h"
#include "graph/LatencyGraph.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

using namespace kelvaro;
using namespace kelvaro::bench;

namespace {

// Resident memory now, MB.
double ResidentMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024;
    return 0;
}

double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class TPaintCounter : public QObject {
public:
    long paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int windows = argc > 1 ? std::atoi(argv[1]) : 255;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 60;
    const QString layout = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("mdi");
    const QString spanName = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QStringLiteral("ten");
    const TGraphSpan span = spanName == "day"    ? TGraphSpan::Day
                            : spanName == "hour" ? TGraphSpan::Hour
                                                 : TGraphSpan::TenMinutes;
    const int history = span == TGraphSpan::Day ? 86'400 : span == TGraphSpan::Hour ? 3600 : 600;

    const std::vector<TLatencySample> run = DayRun(history);
    TPaintCounter counter;
    std::vector<TLatencyGraph*> graphs;
    std::unique_ptr<QMdiArea> workspace;
    std::vector<std::unique_ptr<TLatencyGraph>> owned;
    const bool mdi = layout.startsWith(QStringLiteral("mdi"));
    if (mdi) {
        workspace = std::make_unique<QMdiArea>();
        workspace->resize(1280, 900);
        workspace->show();
    }
    for (int i = 0; i < windows; ++i) {
        auto graph = std::make_unique<TLatencyGraph>();
        graph->SetSlowTime(kSlowTime);
        graph->SetSpanSelectorVisible(true);
        graph->SetSpan(span);
        graph->SetCapacity(history);
        graph->SetSamples(run);
        graph->resize(600, 200);
        graph->installEventFilter(&counter);
        graphs.push_back(graph.get());
        if (mdi) {
            QMdiSubWindow* sub = workspace->addSubWindow(graph.release());
            sub->resize(620, 240);
            sub->show();
        } else {
            if (layout == "tiled")
                graph->show();
            owned.push_back(std::move(graph));
        }
    }
    if (layout == "mdi")
        workspace->cascadeSubWindows();
    else if (layout == "mditiled")
        workspace->tileSubWindows();
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();

    TLatencySample next = run.back();
    auto round = [&] {
        next.timeMs += 1000;
        next.tripUs = (20 + quint32(next.timeMs / 1000 * 7919 % 40)) * 1000;
        for (TLatencyGraph* graph : graphs)
            graph->Append(next);
        QApplication::processEvents();
    };
    for (int i = 0; i < 5; ++i)
        round();
    counter.paints = 0;
    const double cpu0 = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < rounds; ++i)
        round();
    const double cpu = CpuSeconds() - cpu0;
    const double perRound = cpu / rounds * 1000;
    // The program with 255 monitors and no graph: 3.93 s of CPU a minute (bench/README.md).
    const double programPerSecond = 3.93 / 60 * 1000;
    std::printf(
        "%d graphs, %s, span %s, %d rounds: %.2f ms CPU a round (%.1f us a graph), %.1f paints a round, "
        "%.1f %% of the program's %.1f ms a second, resident %.0f MB\n",
        windows, qPrintable(layout), qPrintable(spanName), rounds, perRound, perRound * 1000 / windows,
        double(counter.paints) / rounds, perRound / programPerSecond * 100, programPerSecond, ResidentMb());
    return 0;
}
