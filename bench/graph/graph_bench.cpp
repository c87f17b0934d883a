// The graph's costs: a repaint into a 600 x 200 image at 600 and 86,400
// samples (cache warm, cache cold, and after each new echo), an echo appended
// to a hidden graph, the folding of a day into 600 buckets.
#include "bench/graph/GraphFixtures.h"
#include "graph/LatencyGraph.h"

#include <QApplication>
#include <QImage>
#include <benchmark/benchmark.h>

#include <memory>

using namespace kelvaro;
using namespace kelvaro::bench;

namespace {

// 600 samples: the 10-minute span of a monitor at one echo a second.
// 86,400: the day span.
std::unique_ptr<TLatencyGraph> MakeGraph(int samples)
{
    auto graph = std::make_unique<TLatencyGraph>();
    graph->SetTimeZone(QTimeZone::utc());
    graph->SetSlowTime(kSlowTime);
    graph->SetSpanSelectorVisible(true);
    graph->SetSpan(samples <= 600 ? TGraphSpan::TenMinutes : TGraphSpan::Day);
    graph->resize(600, 200);
    graph->SetSamples(DayRun(samples));
    return graph;
}

void BM_Repaint(benchmark::State& state)
{
    auto graph = MakeGraph(int(state.range(0)));
    QImage image(graph->size(), QImage::Format_ARGB32_Premultiplied);
    graph->render(&image);
    for (auto _ : state)
        graph->render(&image);
}
BENCHMARK(BM_Repaint)->Arg(600)->Arg(86'400)->Unit(benchmark::kMicrosecond);

// Every column folded again, as after new history or a change of span.
void BM_RepaintCold(benchmark::State& state)
{
    auto graph = MakeGraph(int(state.range(0)));
    const std::vector<TLatencySample> samples(graph->Samples().begin(), graph->Samples().end());
    QImage image(graph->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        graph->SetSamples(samples);
        state.ResumeTiming();
        graph->render(&image);
    }
}
BENCHMARK(BM_RepaintCold)->Arg(600)->Arg(86'400)->Unit(benchmark::kMicrosecond);

// A live monitor: one echo a second, then the whole widget repainted.
void BM_AppendRepaint(benchmark::State& state)
{
    auto graph = MakeGraph(int(state.range(0)));
    QImage image(graph->size(), QImage::Format_ARGB32_Premultiplied);
    graph->render(&image);
    TLatencySample next = graph->Samples().back();
    quint32 i = 0;
    for (auto _ : state) {
        next.timeMs += 1000;
        next.tripUs = (20 + (++i * 7919) % 40) * 1000;
        graph->Append(next);
        graph->render(&image);
    }
}
BENCHMARK(BM_AppendRepaint)->Arg(600)->Arg(86'400)->Unit(benchmark::kMicrosecond);

// An echo that moves the axis: the following axis steps by ten columns, so
// one echo in ten or more pays for drawing the whole canvas again.
void BM_AxisMoveRepaint(benchmark::State& state)
{
    auto graph = MakeGraph(int(state.range(0)));
    QImage image(graph->size(), QImage::Format_ARGB32_Premultiplied);
    graph->render(&image);
    const qint64 column = (graph->ViewTo() - graph->ViewFrom()) / graph->PlotRect().width();
    TLatencySample next = graph->Samples().back();
    for (auto _ : state) {
        next.timeMs += 10 * column;
        graph->Append(next);
        graph->render(&image);
    }
}
BENCHMARK(BM_AxisMoveRepaint)->Arg(600)->Arg(86'400)->Unit(benchmark::kMicrosecond);

// Append alone, on a hidden graph holding a full day (the oldest echo drops).
void BM_AppendHidden(benchmark::State& state)
{
    auto graph = MakeGraph(int(state.range(0)));
    graph->SetCapacity(int(state.range(0)));
    TLatencySample next = graph->Samples().back();
    for (auto _ : state) {
        next.timeMs += 1000;
        graph->Append(next);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendHidden)->Arg(600)->Arg(86'400)->Unit(benchmark::kNanosecond);

void BM_MakeBucketsDay(benchmark::State& state)
{
    const std::vector<TLatencySample> day = DayRun();
    const TBucketGrid grid = GridEndingAt(day.back().timeMs + 1, 86'400'000, int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(MakeBuckets(day, grid));
}
BENCHMARK(BM_MakeBucketsDay)->Arg(600)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
