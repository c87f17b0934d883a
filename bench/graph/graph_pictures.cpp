// Pictures of the graph in typical runs, for people to look at:
// graph_pictures [folder] writes PNGs there (default /tmp/kelvaro-graph) and
// prints the hover text at a few points.
#include "bench/graph/GraphFixtures.h"
#include "graph/LatencyGraph.h"

#include <QApplication>
#include <QDir>
#include <QHelpEvent>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <cstdio>

using namespace kelvaro;
using namespace kelvaro::bench;

namespace {

// Renders the graph widget with generated runs, saves each picture as a PNG in `folder` and prints
// what hovering would say at chosen points. Each block in main makes its own graph, sets mode,
// span and data, then calls Save and Hover, which use the graph's state at that moment, so the
// order of calls decides what a picture shows. main sets `folder` before the first Save. The last
// block captures the screen instead of the widget.
QString folder;

void Save(TLatencyGraph& graph, const char* name)
{
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    graph.grab().save(path);
    std::printf("%s\n", qPrintable(path));
}

// Turns the time into a pixel with the graph's present axis, so span, size and data must be set
// first; the fraction of a pixel is cut off.
void Hover(const TLatencyGraph& graph, qint64 time)
{
    const QPoint at(int(graph.XOfTime(time)), graph.PlotRect().center().y());
    std::printf("  hover at x=%d: %s\n", at.x(), qPrintable(graph.HoverText(at).replace('\n', " | ")));
}

// The fixtures count from midnight UTC, so a UTC graph keeps the labels the same on every machine.
std::unique_ptr<TLatencyGraph> MakeGraph(QSize size = QSize(600, 200))
{
    auto graph = std::make_unique<TLatencyGraph>();
    graph->SetTimeZone(QTimeZone::utc());
    graph->SetSlowTime(kSlowTime);
    graph->resize(size);
    return graph;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Read after QApplication has taken its own options out of argv, so argv[1] is not one of
    // them.
    folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/kelvaro-graph");
    QDir().mkpath(folder);
    std::printf("seed %u\n", kSeed);

    const qint64 day = DayStart();
    {
        auto graph = MakeGraph();
        graph->SetSamples(PingRun());
        Save(*graph, "ping");
        // Second 31 is a lost echo, 52 lies in the slow stretch from 50 to 57, and 5 is an
        // ordinary reply.
        Hover(*graph, day + 10 * 3'600'000 + 31'000);
        Hover(*graph, day + 10 * 3'600'000 + 52'000);
        Hover(*graph, day + 10 * 3'600'000 + 5'000);
    }
    {
        auto graph = MakeGraph();
        graph->SetMode(TGraphMode::Hops);
        graph->SetSamples(TraceRun());
        Save(*graph, "trace");
        const QRect plot = graph->PlotRect();
        // The hops share the plot width equally, so the middle of hop 7 (index 6) is 6.5 twelfths
        // across: 260 pixels in for a plot 480 wide.
        const QPoint hop7(int(plot.left() + 6.5 * plot.width() / 12), plot.center().y());
        std::printf("  hover at hop 7: %s\n", qPrintable(graph->HoverText(hop7).replace('\n', " | ")));
    }
    const std::vector<TLatencySample> dayRun = DayRun();
    {
        auto graph = MakeGraph();
        graph->SetSpanSelectorVisible(true);
        graph->SetSpan(TGraphSpan::Day);
        graph->SetSamples(dayRun);
        Save(*graph, "day");
        // 06:10 is inside the outage, 15:00 among the slow replies and 20:00 in a normal period.
        Hover(*graph, day + 6 * 3'600'000 + 600'000);
        Hover(*graph, day + 15 * 3'600'000);
        Hover(*graph, day + 20 * 3'600'000);
        graph->resize(900, 280);
        Save(*graph, "day-wide");
        graph->resize(300, 130);
        Save(*graph, "day-small");
    }
    {
        auto graph = MakeGraph();
        graph->SetSpanSelectorVisible(true);
        graph->SetSpan(TGraphSpan::Hour);
        // An hour ending at 14:30 is half normal and half slow, as the slow replies begin at
        // 14:00.
        graph->SetViewEnd(day + 14 * 3'600'000 + 1'800'000);
        graph->SetSamples(dayRun);
        Save(*graph, "hour");
        graph->SetSpan(TGraphSpan::TenMinutes);
        // Ending at 06:33 puts the outage's end at 06:30 in view; the hover below, at 06:31:40,
        // falls after it.
        graph->SetViewEnd(day + 6 * 3'600'000 + 1'980'000);
        Save(*graph, "ten-minutes");
        Hover(*graph, day + 6 * 3'600'000 + 1'900'000);
    }
    {
        auto graph = MakeGraph();
        graph->SetSpanSelectorVisible(true);
        graph->SetSpan(TGraphSpan::Week);
        graph->SetBuckets(WeekBuckets());
        graph->SetSamples(dayRun);
        Save(*graph, "week");
        // 19:00 on the third stored day is bucket 2 * 24 + 19 = 67, within the evening hours that
        // lose 900 of 3600 echoes.
        Hover(*graph, day - 4 * 86'400'000LL + 19 * 3'600'000);
        graph->SetSpan(TGraphSpan::Year);
        Save(*graph, "year");
    }
    {
        auto graph = MakeGraph();
        graph->SetSpanSelectorVisible(true);
        graph->SetSpan(TGraphSpan::TenMinutes);
        Save(*graph, "empty");
    }
    // The tooltip is a window of its own: only a real window system shows it
    // beside the graph (run under xvfb-run).
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto graph = MakeGraph();
        graph->SetSpanSelectorVisible(true);
        graph->SetSpan(TGraphSpan::Day);
        graph->SetSamples(dayRun);
        graph->move(20, 20);
        graph->show();
        if (QTest::qWaitForWindowExposed(graph.get())) {
            const QPoint at(int(graph->XOfTime(day + 15 * 3'600'000)), graph->PlotRect().center().y());
            // Sending the event directly asks for the tooltip without moving the mouse or waiting
            // for the hover delay.
            QHelpEvent help(QEvent::ToolTip, at, graph->mapToGlobal(at));
            QApplication::sendEvent(graph.get(), &help);
            // Runs the event loop so that the tooltip can appear and paint before the screen is
            // captured.
            QTest::qWait(300);
            const QString path = folder + QStringLiteral("/hover.png");
            // Window 0 means the screen itself, so the separate tooltip window is captured too;
            // 700 x 330 leaves room around the 600 x 200 graph placed at 20, 20.
            graph->screen()->grabWindow(0, 0, 0, 700, 330).save(path);
            std::printf("%s\n", qPrintable(path));
        }
    }
    return 0;
}
