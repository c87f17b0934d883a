// Soak driver (run.sh): the program's main window, options dialog and
// monitor grid as the entry builds them, and one monitor window per address
// opened through the Monitor command. Runs for the given time and prints:
//   - CPU time of the process and per echo;
//   - resident memory after the warm-up and at the end, with samples between;
//   - the main thread's stalls: how late a 10 ms heartbeat timer fires;
//   - lines lost: echo requests that left the client (an nft counter that
//     run.sh sets up) against the display steps the windows show.
//
//   soak_driver --addresses FILE [--seconds S] [--warmup S] [--interval S]
//               [--timeout MS] [--buffer LINES] [--echo-counter CMD] [--screenshot FILE]
//               [--sample S]
//
// With a buffer smaller than the run's echoes the output is trimmed, so its
// memory stays bounded and growth beyond it shows a leak; lines lost are
// counted from the display steps either way.
#include "addressbook/TTreeView.h"
#include "app/TfrmMain.h"
#include "bench/common/ProcessFigures.h"
#include "board/MailService.h"
#include "board/MonitorBoard.h"
#include "platform/MainThread.h"
#include "platform/widgets/Application.h"
#include "probe/engine/ProbeEngine.h"
#include "windows/TForm3.h"
#include "windows/TfrmGrid.h"

#include <QAction>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QTreeWidgetItem>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace kelvaro;

static TfrmMain* frmMain = nullptr;
using kelvaro::bench::CpuSeconds;
using kelvaro::bench::HeapInUseKb;
using kelvaro::bench::RssKb;

namespace {

// The first whole number in a command's output; -1 when there is none.
long long CommandNumber(const QString& command)
{
    FILE* pipe = popen(command.toLocal8Bit().constData(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    const size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    buffer[n] = '\0';
    const QString text = QString::fromLocal8Bit(buffer);
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const long long value = word.toLongLong(&ok);
        if (ok)
            return value;
    }
    return -1;
}

// How late the heartbeat fired, in microseconds, counted in buckets 1 % wide:
// a list of every beat would grow by 800 bytes a second, which a long soak
// would read as the program's own growth.
class TLateness {
public:
    void Add(qint64 us)
    {
        ++counts_[Bucket(us)];
        ++total_;
        max_ = std::max(max_, us);
    }
    // The lowest value of the bucket that holds the p-th percentile; the
    // 100th is the largest value itself.
    qint64 Percentile(int p) const
    {
        if (total_ == 0)
            return 0;
        if (p >= 100)
            return max_;
        const uint64_t rank = total_ * uint64_t(p) / 100;
        uint64_t seen = 0;
        for (std::size_t b = 0; b < counts_.size(); ++b) {
            seen += counts_[b];
            if (seen > rank)
                return b == 0 ? 0 : std::llround(std::pow(kWidth, double(b - 1)));
        }
        return max_;
    }

private:
    static constexpr double kWidth = 1.01;
    static constexpr std::size_t kBuckets = 2200; // up to about 10^9 us
    static std::size_t Bucket(qint64 us)
    {
        if (us < 1)
            return 0;
        return std::min(kBuckets - 1, std::size_t(std::log(double(us)) / std::log(kWidth)) + 1);
    }
    std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets);
    uint64_t total_ = 0;
    qint64 max_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // The engine as the program opens it, but with the rights the driver has.
    auto engine = std::make_unique<TProbeEngine>();
    TApplication application(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption addressesOption(
        QStringLiteral("addresses"), QStringLiteral("file, one address a line"), QStringLiteral("file"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("measured time"),
                                           QStringLiteral("s"), QStringLiteral("600"));
    const QCommandLineOption warmupOption(QStringLiteral("warmup"), QStringLiteral("time before measuring"),
                                          QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption intervalOption(QStringLiteral("interval"), QStringLiteral("s"),
                                            QStringLiteral("s"), QStringLiteral("1"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"), QStringLiteral("ms"),
                                           QStringLiteral("ms"), QStringLiteral("500"));
    const QCommandLineOption bufferOption(QStringLiteral("buffer"),
                                          QStringLiteral("output lines kept per window"),
                                          QStringLiteral("lines"), QStringLiteral("1600"));
    const QCommandLineOption counterOption(QStringLiteral("echo-counter"),
                                           QStringLiteral("command printing the echo requests sent so far"),
                                           QStringLiteral("command"));
    const QCommandLineOption screenshotOption(QStringLiteral("screenshot"), QStringLiteral("png at the end"),
                                              QStringLiteral("file"));
    const QCommandLineOption sampleOption(QStringLiteral("sample"),
                                          QStringLiteral("seconds between memory samples"),
                                          QStringLiteral("s"), QStringLiteral("60"));
    parser.addOptions({addressesOption, secondsOption, warmupOption, intervalOption, timeoutOption,
                       bufferOption, counterOption, screenshotOption, sampleOption});
    parser.addHelpOption();
    parser.process(application);

    QFile addressFile(parser.value(addressesOption));
    if (!addressFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "soak_driver: no address file\n");
        return 2;
    }
    const QStringList addresses = QString::fromUtf8(addressFile.readAll()).split(u'\n', Qt::SkipEmptyParts);
    const int intervalSeconds = parser.value(intervalOption).toInt();
    const int timeoutMs = parser.value(timeoutOption).toInt();

    QTemporaryDir dir;
    SetSettingsPathOverride(dir.filePath(QStringLiteral("kelvaro.XML")));
    // The program's parts as TProgram makes them, without a history.
    TOptionsStore options;
    auto mail = std::make_unique<TMailService>();
    auto board = std::make_unique<TMonitorBoard>(
        *engine, [&options] { return options.Value(); }, nullptr, mail.get());
    frmMain = new TfrmMain(options, *board);
    frmMain->resize(1280, 1000);
    frmMain->show();
    // After the show sequence's load, as if confirmed in the options dialog.
    const auto clamped = [](int value, const TOptionRange& range) {
        return std::clamp(value, range.Min, range.Max);
    };
    TOptions edited = options.Value();
    edited.PacketInterval = clamped(intervalSeconds, kPacketIntervalRange);
    edited.ReceiveTimeout = QString::number(clamped(timeoutMs, kReceiveTimeoutRange));
    edited.BufferSize = clamped(parser.value(bufferOption).toInt(), kBufferSizeRange);
    edited.ResolveHost = false;
    edited.EmailAlert = false;
    options.Apply(edited);

    auto* category = new QTreeWidgetItem(QStringList{QStringLiteral("Soak")});
    frmMain->TreeView1->addTopLevelItem(category);
    frmMain->acMonitor->setEnabled(true);
    QList<TForm3*> windows;
    for (const QString& address : addresses) {
        auto* node = new QTreeWidgetItem(QStringList{address.trimmed()});
        category->addChild(node);
        frmMain->TreeView1->setCurrentItem(node);
        frmMain->acMonitor->trigger();
        if (auto* window = qobject_cast<TForm3*>(frmMain->Workspace()->activeSubWindow()->widget()))
            windows.append(window);
    }
    std::printf("monitors=%lld\n", static_cast<long long>(windows.size()));
    std::fflush(stdout);

    TLateness lateness;
    QElapsedTimer measured;
    QElapsedTimer beat;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        lateness.Add(std::max<qint64>(0, beat.nsecsElapsed() / 1000 - 10000));
        beat.restart();
    });

    double cpuStart = 0;
    long rssStart = 0;
    long long echoesStart = 0;
    const QString counter = parser.value(counterOption);
    auto displaySteps = [&] {
        long long steps = 0;
        for (TForm3* window : windows) {
            window->ShowOutput();
            steps += window->stPacketsSent->text().toLongLong();
        }
        return steps;
    };

    const int warmupMs = parser.value(warmupOption).toInt() * 1000;
    const int measuredMs = parser.value(secondsOption).toInt() * 1000;
    QTimer::singleShot(warmupMs, [&] {
        cpuStart = CpuSeconds();
        rssStart = RssKb();
        echoesStart = counter.isEmpty() ? -1 : CommandNumber(counter);
        measured.start();
        beat.start();
        heartbeat.start(10);
        std::printf("measuring: rss_kb=%ld heap_in_use_kb=%ld\n", rssStart, HeapInUseKb());
        std::fflush(stdout);
    });
    QTimer rssSamples;
    QObject::connect(&rssSamples, &QTimer::timeout, [&] {
        std::printf("sample: t=%llds rss_kb=%ld heap_in_use_kb=%ld display_steps=%lld\n",
                    static_cast<long long>(measured.isValid() ? measured.elapsed() / 1000 : 0), RssKb(),
                    HeapInUseKb(), displaySteps());
        std::fflush(stdout);
    });
    rssSamples.start(std::max(1, parser.value(sampleOption).toInt()) * 1000);

    QTimer::singleShot(warmupMs + measuredMs, [&] {
        heartbeat.stop();
        rssSamples.stop();
        const double cpu = CpuSeconds() - cpuStart;
        const long rssEnd = RssKb();
        const long heapEnd = HeapInUseKb();
        if (parser.isSet(screenshotOption))
            frmMain->grab().save(parser.value(screenshotOption));

        // Runs never wait for the main thread: hold it for longer than a
        // whole cycle, read the counter, then apply every line that came
        // meanwhile. Each monitor then has at most one echo sent and not yet
        // shown (its time-out is shorter than its interval), so sent minus
        // shown minus one per monitor is at most the lines lost.
        QThread::msleep(static_cast<unsigned long>(intervalSeconds * 1000 + timeoutMs + 2000));
        const long long echoesEnd = counter.isEmpty() ? -1 : CommandNumber(counter);
        board->ApplyNow();
        const long long steps = displaySteps();
        long long lines = 0;
        for (TForm3* window : windows)
            lines += window->TasliMemo1->document()->blockCount() - 1;
        const long long pending = windows.size();
        const long long lost = echoesEnd < 0 ? -1 : echoesEnd - pending - steps;

        std::printf(
            "result: monitors=%lld seconds=%d cpu_s=%.2f cpu_pct_of_one_core=%.1f "
            "echoes_measured=%lld cpu_us_per_echo=%.1f rss_start_kb=%ld rss_end_kb=%ld "
            "heap_in_use_end_kb=%ld "
            "stall_p50_us=%lld stall_p99_us=%lld stall_max_us=%lld display_steps=%lld output_lines=%lld "
            "echoes_sent=%lld lines_lost=%lld\n",
            pending, measuredMs / 1000, cpu, 100.0 * cpu / (measuredMs / 1000.0),
            echoesEnd < 0 ? -1 : echoesEnd - echoesStart,
            echoesEnd <= echoesStart ? 0.0 : 1e6 * cpu / double(echoesEnd - echoesStart), rssStart, rssEnd,
            heapEnd, static_cast<long long>(lateness.Percentile(50)),
            static_cast<long long>(lateness.Percentile(99)), static_cast<long long>(lateness.Percentile(100)),
            steps, lines, echoesEnd, lost);
        std::fflush(stdout);
        frmMain->close();
    });
    const int result = application.exec();
    // As the program ends (TProgram's order).
    delete frmMain;
    engine->Stop();
    board.reset();
    mail.reset();
    return result;
}
