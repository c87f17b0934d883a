// Drives the real program: the three lasting forms as the entry builds them,
// an address book of the given addresses, and probe windows opened through the
// main window's own commands. Prints one line of figures at the end.
//
//   kelvaro_drive [--monitor A,B,..] [--ping A,..] [--trace A,..] [--path A,..] [--seconds S]
//                 [--interval S] [--timeout MS] [--screenshot FILE] [--settings FILE]
//                 [--rss-at S] [--dump] [--graph-height PX] [--history FILE] [--size WxH]
//                 [--settle S] [--no-heartbeat]
//
// cpu_s is the CPU of the steady state: from --settle seconds on (the
// windows' opening and first layout done) to the end of the run, before the
// windows close. cpu_total_s counts from the windows' opening to the exit.
// stall_* is how late the main thread's 10 ms heartbeat fired, from the
// windows' opening on; stall_steady_max_us the worst from --settle on. path_* is what the path windows'
// tables show at the end: the fewest and most hops of a window, echoes counted and answered.
#include "addressbook/TTreeView.h"
#include "app/ProgramHistory.h"
#include "app/TfrmMain.h"
#include "bench/common/ProcessFigures.h"
#include "board/MailService.h"
#include "board/MonitorBoard.h"
#include "platform/MainThread.h"
#include "platform/Smtp.h"
#include "platform/widgets/Application.h"
#include "probe/TMyThread.h"
#include "probe/engine/ProbeEngine.h"
#include "windows/TForm3.h"
#include "windows/TfrmGrid.h"
#include "windows/TfrmPath.h"

#include <QAction>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidgetItem>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace kelvaro;

static TfrmMain* frmMain = nullptr;
using kelvaro::bench::CpuSeconds;
using kelvaro::bench::RssKb;

int main(int argc, char** argv)
{
    // As the program starts: the engine's sockets, then no rights at all.
    auto engine = std::make_unique<TProbeEngine>(DropAllCapabilities);
    TApplication application(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption monitors(QStringLiteral("monitor"), QStringLiteral("addresses"),
                                      QStringLiteral("list"));
    const QCommandLineOption pings(QStringLiteral("ping"), QStringLiteral("addresses"),
                                   QStringLiteral("list"));
    const QCommandLineOption traces(QStringLiteral("trace"), QStringLiteral("addresses"),
                                    QStringLiteral("list"));
    const QCommandLineOption paths(QStringLiteral("path"), QStringLiteral("addresses"),
                                   QStringLiteral("list"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("run time"),
                                     QStringLiteral("s"), QStringLiteral("5"));
    const QCommandLineOption interval(QStringLiteral("interval"), QStringLiteral("s"), QStringLiteral("s"),
                                      QStringLiteral("1"));
    const QCommandLineOption timeout(QStringLiteral("timeout"), QStringLiteral("ms"), QStringLiteral("ms"),
                                     QStringLiteral("1000"));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"), QStringLiteral("png"),
                                        QStringLiteral("file"));
    const QCommandLineOption settings(QStringLiteral("settings"),
                                      QStringLiteral("settings file to start from"), QStringLiteral("file"));
    const QCommandLineOption rssAt(QStringLiteral("rss-at"), QStringLiteral("also sample RSS at S seconds"),
                                   QStringLiteral("s"));
    const QCommandLineOption dump(QStringLiteral("dump"),
                                  QStringLiteral("print every window's output at the end"));
    const QCommandLineOption modalAt(QStringLiteral("modal-at"),
                                     QStringLiteral("hold a modal box open from S seconds on"),
                                     QStringLiteral("s"));
    const QCommandLineOption modalSeconds(QStringLiteral("modal-seconds"), QStringLiteral("for this long"),
                                          QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption graphHeight(QStringLiteral("graph-height"),
                                         QStringLiteral("the windows' graph pane, 0 for none"),
                                         QStringLiteral("px"));
    const QCommandLineOption history(QStringLiteral("history"),
                                     QStringLiteral("keep monitor history in this file"),
                                     QStringLiteral("file"));
    const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("the main window's size"),
                                  QStringLiteral("WxH"), QStringLiteral("1100x940"));
    const QCommandLineOption settle(QStringLiteral("settle"), QStringLiteral("count CPU from S seconds on"),
                                    QStringLiteral("s"), QStringLiteral("0"));
    // The heartbeat measures stalls, and its 100 wake-ups a second cost CPU of their own.
    const QCommandLineOption noHeartbeat(QStringLiteral("no-heartbeat"),
                                         QStringLiteral("no stall measure, no CPU for it"));
    parser.addOptions({monitors, pings, traces, paths, seconds, interval, timeout, screenshot, settings,
                       rssAt, dump, modalAt, modalSeconds, graphHeight, history, size, settle, noHeartbeat});
    parser.addHelpOption();
    parser.process(application);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelvaro.XML"));
    if (parser.isSet(settings))
        QFile::copy(parser.value(settings), path);
    SetSettingsPathOverride(path);
    application.setWindowIcon(QIcon(QStringLiteral(":/kelvaro.svg")));

    // The program's parts as TProgram makes them, but for the history: kept
    // only in a file of the caller's choice (the last --history counts; an
    // empty one keeps none).
    TOptionsStore options;
    std::unique_ptr<TProgramHistory> programHistory;
    if (!parser.value(history).isEmpty())
        programHistory = std::make_unique<TProgramHistory>(options, parser.value(history));
    auto mail = std::make_unique<TMailService>();
    auto board = std::make_unique<TMonitorBoard>(
        *engine, [&options] { return options.Value(); }, programHistory ? programHistory->Store() : nullptr,
        mail.get());
    frmMain = new TfrmMain(options, *board);
    const QStringList wxh = parser.value(size).split(QLatin1Char('x'));
    frmMain->resize(wxh.value(0).toInt(), wxh.value(1).toInt());
    frmMain->show();
    // After the show sequence's load, as if confirmed in the options dialog.
    const auto clamped = [](int value, const TOptionRange& range) {
        return std::clamp(value, range.Min, range.Max);
    };
    TOptions edited = options.Value();
    edited.PacketInterval = clamped(parser.value(interval).toInt(), kPacketIntervalRange);
    edited.ReceiveTimeout = QString::number(clamped(parser.value(timeout).toInt(), kReceiveTimeoutRange));
    edited.ResolveHost = false;
    options.Apply(edited);
    if (parser.isSet(graphHeight))
        SetGraphPaneHeight(parser.value(graphHeight).toInt());

    // The book: one category per command, the addresses below it.
    struct TOpen {
        QAction* command;
        QStringList addresses;
    };
    const TOpen opens[] = {{frmMain->acPing, parser.value(pings).split(',', Qt::SkipEmptyParts)},
                           {frmMain->acTraceRt, parser.value(traces).split(',', Qt::SkipEmptyParts)},
                           {frmMain->acMonitor, parser.value(monitors).split(',', Qt::SkipEmptyParts)},
                           {frmMain->acPath, parser.value(paths).split(',', Qt::SkipEmptyParts)}};
    int windows = 0;
    for (const TOpen& open : opens) {
        if (open.addresses.isEmpty())
            continue;
        auto* category = new QTreeWidgetItem(QStringList{open.command->text()});
        frmMain->TreeView1->addTopLevelItem(category);
        open.command->setEnabled(true);
        for (const QString& address : open.addresses) {
            auto* node = new QTreeWidgetItem(QStringList{address});
            category->addChild(node);
            frmMain->TreeView1->setCurrentItem(node);
            open.command->trigger();
            ++windows;
        }
    }
    if (windows > 0 && windows <= 12)
        frmMain->acTileExecute();

    // The main thread's heartbeat: how late a 10 ms timer fires.
    std::vector<qint64> lateness;
    QElapsedTimer beat;
    beat.start();
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        lateness.push_back(std::max<qint64>(0, beat.nsecsElapsed() / 1000 - 10000));
        beat.restart();
    });
    if (!parser.isSet(noHeartbeat))
        heartbeat.start(10);

    const double cpuOpened = CpuSeconds();
    double cpuStart = cpuOpened;
    double cpuEnd = -1;
    size_t settledBeats = 0; // the heartbeats before --settle: the windows' opening
    const double settleSeconds = parser.value(settle).toDouble();
    if (settleSeconds > 0)
        QTimer::singleShot(int(settleSeconds * 1000), [&] {
            cpuStart = CpuSeconds();
            settledBeats = lateness.size();
        });
    const long rssStart = RssKb();
    long rssMid = -1;
    if (parser.isSet(rssAt))
        QTimer::singleShot(int(parser.value(rssAt).toDouble() * 1000), [&] { rssMid = RssKb(); });
    if (parser.isSet(modalAt))
        QTimer::singleShot(int(parser.value(modalAt).toDouble() * 1000), [&] {
            QMessageBox box(QMessageBox::Information, QStringLiteral("Kelvaro"),
                            QStringLiteral("A modal box holds the main window."), QMessageBox::Ok, frmMain);
            QTimer::singleShot(int(parser.value(modalSeconds).toDouble() * 1000), &box, &QDialog::accept);
            box.exec();
        });
    QElapsedTimer exitClock;
    long long shownSent = 0, shownLost = 0;
    // What the path windows' tables show: every window's hops, and its
    // echoes sent and answered over all hops.
    int pathHopsMin = -1, pathHopsMax = -1;
    long long pathSent = 0, pathReceived = 0;
    QTimer::singleShot(int(parser.value(seconds).toDouble() * 1000), [&] {
        cpuEnd = CpuSeconds();
        heartbeat.stop();
        if (parser.isSet(screenshot))
            frmMain->grab().save(parser.value(screenshot));
        if (parser.isSet(dump)) {
            for (QMdiSubWindow* sub : frmMain->MDIChildren()) {
                if (auto* window = qobject_cast<TForm3*>(sub->widget())) {
                    window->ShowOutput();
                    std::printf("== %s\n%s\n", qPrintable(window->windowTitle()),
                                qPrintable(window->TasliMemo1->toPlainText()));
                }
            }
        }
        // Echoes the windows counted as failed: a time-out the network did not cause shows here.
        for (QMdiSubWindow* sub : frmMain->MDIChildren())
            if (auto* window = qobject_cast<TForm3*>(sub->widget())) {
                window->ShowOutput();
                shownSent += window->stPacketsSent->text().toLongLong();
                shownLost += window->stPacketsLost->text().toLongLong();
            }
        for (QMdiSubWindow* sub : frmMain->MDIChildren())
            if (auto* window = qobject_cast<TfrmPath*>(sub->widget())) {
                const auto& hops = window->Model->Figures().Hops();
                const int count = static_cast<int>(hops.size());
                pathHopsMin = pathHopsMin < 0 ? count : std::min(pathHopsMin, count);
                pathHopsMax = std::max(pathHopsMax, count);
                for (const THopFigures& hop : hops) {
                    pathSent += hop.Sent;
                    pathReceived += hop.Received;
                }
            }
        // What the counting above laid out is not the exit's work.
        QCoreApplication::sendPostedEvents();
        exitClock.start();
        frmMain->close();
    });
    const int result = application.exec();
    const double cpuTotal = CpuSeconds() - cpuOpened;
    const double cpu = cpuEnd - cpuStart;
    const long rssEnd = RssKb();
    const TEngineCounters counters = engine->Counters();
    // As the program ends (TProgram's order): the windows, every run, every
    // mail exchange, then the history writes what is queued.
    delete frmMain;
    engine->Stop();
    board.reset();
    mail.reset();
    if (programHistory)
        programHistory->Close();
    const qint64 exitMs = exitClock.elapsed();

    // The steady state's worst apart: the opening's stalls are one-off.
    const qint64 steadyWorst =
        lateness.size() <= settledBeats
            ? -1
            : *std::max_element(lateness.begin() + std::ptrdiff_t(settledBeats), lateness.end());
    std::sort(lateness.begin(), lateness.end());
    const qint64 p50 = lateness.empty() ? -1 : lateness[lateness.size() / 2];
    const qint64 p99 = lateness.empty() ? -1 : lateness[lateness.size() * 99 / 100];
    const qint64 worst = lateness.empty() ? -1 : lateness.back();
    const double packetsPerEcho =
        counters.echoesSent == 0 ? 0.0 : double(counters.packetsRead) / double(counters.echoesSent);
    std::printf("windows=%d cpu_s=%.3f cpu_total_s=%.3f rss_start_kb=%ld rss_end_kb=%ld stall_p50_us=%lld "
                "stall_p99_us=%lld "
                "stall_max_us=%lld stall_steady_max_us=%lld exit_ms=%lld still_running=%d rss_at_kb=%ld "
                "echoes=%llu packets_per_echo=%.4f "
                "shown_sent=%lld shown_lost=%lld path_hops_min=%d path_hops_max=%d path_sent=%lld "
                "path_received=%lld\n",
                windows, cpu, cpuTotal, rssStart, rssEnd, static_cast<long long>(p50),
                static_cast<long long>(p99), static_cast<long long>(worst),
                static_cast<long long>(steadyWorst), static_cast<long long>(exitMs), RunningRunCount(),
                rssMid, static_cast<unsigned long long>(counters.echoesSent), packetsPerEcho, shownSent,
                shownLost, pathHopsMin, pathHopsMax, pathSent, pathReceived);
    std::fflush(stdout);
    return result;
}
