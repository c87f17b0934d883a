// Memory held by many windows' output once their buffers are full: every
// window gets one line per round, as monitors at the same interval do, and
// the heap in use is printed as the rounds go on. A bounded figure shows the
// removed lines are given back; one that keeps rising shows a leak.
//
//   bench_output_memory [windows, 255] [lines per window, 3000] [buffer, 100]
#include "bench/common/ProcessFigures.h"
#include "bench/display/DisplayWorker.h"
#include "windows/TForm3.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace kelvaro;

namespace {

double HeapMb()
{
    return bench::HeapInUseKb() / 1024.0;
}

struct TOutput {
    QString address;
    std::unique_ptr<TForm3> window;
    bench::TDisplayWorker worker;
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int windows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 255;
    const int lines = argc > 2 ? std::max(10, std::atoi(argv[2])) : 3000;
    const int buffer = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;

    bench::TDisplayBoard board(buffer);
    std::vector<std::unique_ptr<TOutput>> outputs;
    for (int i = 0; i < windows; ++i) {
        auto output = std::make_unique<TOutput>();
        output->window = std::make_unique<TForm3>(board.board);
        output->window->resize(640, 420);
        output->window->show();
        output->address = QStringLiteral("192.0.2.%1").arg(i % 254 + 1);
        output->worker.Prepare(output->window.get());
        outputs.push_back(std::move(output));
    }
    QApplication::processEvents();

    std::printf("windows=%d buffer=%d\n%8s %10s %10s\n", windows, buffer, "lines", "heap MB", "RSS MB");
    double lowAfterFull = 1e300, highAfterFull = 0;
    const int step = std::max(1, lines / 20);
    for (int line = 1; line <= lines; ++line) {
        for (auto& output : outputs) {
            // Replies and failures alternate now and then, as on a real path.
            output->worker.Failed = line % 17 == 0;
            output->worker.Message =
                output->worker.Failed
                    ? QStringLiteral("Request timed out.")
                    : QStringLiteral("Reply from %1  bytes=1044 time=12ms TTL=64").arg(output->address);
            output->worker.Step();
        }
        QApplication::processEvents();
        const double heap = HeapMb();
        if (line > buffer) {
            lowAfterFull = std::min(lowAfterFull, heap);
            highAfterFull = std::max(highAfterFull, heap);
        }
        if (line % step == 0)
            std::printf("%8d %10.1f %10.1f\n", line, heap, bench::RssKb() / 1024.0);
        std::fflush(stdout);
    }
    std::printf("heap after the buffers are full: low %.1f MB, high %.1f MB\n", lowAfterFull, highAfterFull);
    outputs.clear();
    return 0;
}
