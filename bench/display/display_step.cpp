// The display step's cost as the output grows: the board applying a line to
// a window that already holds its buffer of lines (each step also removes
// line 2) and to its grid row.
#include "bench/display/DisplayWorker.h"
#include "windows/TForm3.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <benchmark/benchmark.h>

#include <memory>

using namespace kelvaro;

namespace {

struct TDisplayBench {
    explicit TDisplayBench(int retainedLines) : board(retainedLines)
    {
        window = std::make_unique<TForm3>(board.board);
        window->resize(640, 420);
        window->show();
        worker.Prepare(window.get());
        worker.Message = QStringLiteral("Reply from 127.0.0.1  bytes=1044 time=12ms TTL=64");
        for (int i = 0; i < retainedLines; ++i)
            worker.Step();
        QApplication::processEvents();
    }

    // Each step tells the main thread that lines wait; the program serves
    // that between steps, the bench now and then, off the clock.
    void Serve(benchmark::State& state)
    {
        if (++steps % 1024 != 0)
            return;
        state.PauseTiming();
        QApplication::processEvents();
        state.ResumeTiming();
    }

    bench::TDisplayBoard board;
    std::unique_ptr<TForm3> window;
    bench::TDisplayWorker worker;
    int steps = 0;
};

void BM_DisplayStep(benchmark::State& state)
{
    TDisplayBench bench(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bench.worker.Step();
        bench.Serve(state);
    }
    state.counters["lines"] = bench.window->TasliMemo1->document()->blockCount() - 1;
}
BENCHMARK(BM_DisplayStep)->Arg(10)->Arg(100)->Arg(1600)->Unit(benchmark::kMicrosecond);

// With the repaint that follows each step in the program's event loop.
void BM_DisplayStepPainted(benchmark::State& state)
{
    TDisplayBench bench(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bench.worker.Step();
        bench.window->repaint();
        bench.Serve(state);
    }
}
BENCHMARK(BM_DisplayStepPainted)->Arg(10)->Arg(100)->Arg(1600)->Unit(benchmark::kMicrosecond);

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
