// The same monitor graph drawn with Qt Charts, to weigh it against our own
// drawing (graph_bench.cpp): a line of trip times, the lost echoes as marks
// along the top, a time axis and a value axis, in a 600 x 200 view.
#include "bench/graph/GraphFixtures.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QDateTimeAxis>
#include <QImage>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>
#include <benchmark/benchmark.h>

#include <memory>

using namespace kelvaro::bench;

namespace {

// Fills a QChart with a generated run and times its rendering into an image, first unchanged and
// then after each new point. The constructor does all the setup, so both benchmarks build the
// graph outside their timed loops, render once untimed and then measure. The append benchmark also
// moves `last` forward and uses the fixed `span` to place the axis. Widgets need a QApplication,
// so main creates one before it runs the benchmarks.
struct TChartGraph {
    explicit TChartGraph(int samples)
    {
        chart = new QChart;
        chart->legend()->hide();
        line = new QLineSeries;
        lost = new QScatterSeries;
        lost->setColor(Qt::red);
        lost->setMarkerSize(4);
        chart->addSeries(line);
        chart->addSeries(lost);
        timeAxis = new QDateTimeAxis;
        timeAxis->setFormat(QStringLiteral("hh:mm"));
        timeAxis->setTickCount(6);
        valueAxis = new QValueAxis;
        valueAxis->setRange(0, 300);
        chart->addAxis(timeAxis, Qt::AlignBottom);
        chart->addAxis(valueAxis, Qt::AlignLeft);
        // attachAxis works only once both the series and the axis belong to the chart, so this
        // loop follows the addSeries and addAxis calls.
        for (QXYSeries* s : {static_cast<QXYSeries*>(line), static_cast<QXYSeries*>(lost)}) {
            s->attachAxis(timeAxis);
            s->attachAxis(valueAxis);
        }
        QList<QPointF> points;
        QList<QPointF> marks;
        for (const kelvaro::TLatencySample& s : DayRun(samples)) {
            // A lost echo adds no point to the line, which therefore runs straight between its
            // answered neighbours; its mark sits at 290, just under the top of the 0 to 300 axis.
            if (s.lost)
                marks.append(QPointF(s.timeMs, 290));
            else
                points.append(QPointF(s.timeMs, s.tripUs / 1000.0));
            last = s.timeMs;
        }
        // Replacing the whole list signals the chart once instead of once per point.
        line->replace(points);
        lost->replace(marks);
        span = samples * 1000LL;
        timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(last - span), QDateTime::fromMSecsSinceEpoch(last));
        // The view takes ownership of the chart, and the chart owns its series and axes, so the
        // raw pointers are never deleted here and are valid only as long as `view`.
        view = std::make_unique<QChartView>(chart);
        view->resize(600, 200);
        image = QImage(view->size(), QImage::Format_ARGB32_Premultiplied);
    }

    // As a window repaints it, like TLatencyGraph in graph_bench.cpp.
    void Render() { static_cast<QWidget*>(view.get())->render(&image); }

    std::unique_ptr<QChartView> view;
    QChart* chart = nullptr;
    QLineSeries* line = nullptr;
    QScatterSeries* lost = nullptr;
    QDateTimeAxis* timeAxis = nullptr;
    QValueAxis* valueAxis = nullptr;
    QImage image;
    qint64 last = 0;
    qint64 span = 0;
};

void BM_ChartsRepaint(benchmark::State& state)
{
    TChartGraph graph(int(state.range(0)));
    graph.Render();
    for (auto _ : state)
        graph.Render();
}
BENCHMARK(BM_ChartsRepaint)->Arg(600)->Arg(86'400)->Unit(benchmark::kMicrosecond);

// One echo a second: the oldest point goes, the axis moves, the view repaints.
void BM_ChartsAppendRepaint(benchmark::State& state)
{
    TChartGraph graph(int(state.range(0)));
    graph.Render();
    quint32 i = 0;
    for (auto _ : state) {
        graph.last += 1000;
        graph.line->remove(0);
        // Trip times stay within 20 to 59 ms: i = 1 gives 7919 % 40 = 39, so 59, and i = 2 gives
        // 58.
        graph.line->append(QPointF(graph.last, 20 + (++i * 7919) % 40));
        graph.timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(graph.last - graph.span),
                                 QDateTime::fromMSecsSinceEpoch(graph.last));
        graph.Render();
    }
}
BENCHMARK(BM_ChartsAppendRepaint)->Arg(600)->Arg(86'400)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // The platform is chosen when QApplication is constructed, so the variable must be set before
    // that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
