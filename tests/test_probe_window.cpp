// The probe window: opening and finding windows, the options a run takes as
// it starts, grid rows, Reset, close, the context menu and the program's exit.
#include "BoardFixture.h"
#include "GridCells.h"
#include "HourlyMonitor.h"
#include "OptionsEdit.h"
#include "TestSupport.h"
#include "board/MailService.h"
#include "graph/GraphAxis.h"
#include "graph/LatencyGraph.h"
#include "history/HistoryStore.h"
#include "history/Sqlite.h"
#include "platform/MainThread.h"
#include "platform/widgets/ColorBox.h"
#include "platform/widgets/Help.h"
#include "probe/engine/ProbeEngine.h"
#include "settings/TfrmOptions.h"
#include "windows/ProbeCommands.h"
#include "windows/RunExport.h"
#include "windows/RunOutput.h"
#include "windows/TForm3.h"
#include "windows/TfrmGrid.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <sqlite3.h>

using namespace kelvaro;
using namespace kelvaro::test;

// Readable places and sizes in test failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QPoint& p, std::ostream* os)
{
    *os << '(' << p.x() << ", " << p.y() << ')';
}
inline void PrintTo(const QSize& s, std::ostream* os)
{
    *os << s.width() << 'x' << s.height();
}
QT_END_NAMESPACE

namespace {

bool ProcessUntil(const std::function<bool()>& done, int milliseconds = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        // Windows closed with "free" go at the next turn of the event loop.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return done();
}

// A line of a run, as the engine posts it.
TRunEvent Line(const QString& message = QStringLiteral("reply"), uint32_t trip = 0, bool failed = false,
               std::optional<int32_t> consecutiveErrors = std::nullopt)
{
    TRunEvent line = RunLine(message, trip, failed);
    line.ConsecutiveErrors = consecutiveErrors;
    return line;
}

class ProbeWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = std::make_unique<TTestBoard>(options);
        workspace = new QMdiArea;
        workspace->resize(1200, 800);
        workspace->show();
        frmGrid = TfrmGrid::CreateIn(workspace);
        frmGrid->Follow(board->board);
        for (int i = 0; i < 17; ++i) {
            QPixmap pixmap(16, 16);
            pixmap.fill(QColor::fromHsv(i * 20, 255, 255));
            images.append(QIcon(pixmap));
        }
        tree = std::make_unique<QTreeWidget>();
    }
    void TearDown() override
    {
        delete workspace;
        frmGrid = nullptr;
        sink.reset();
        board.reset();
        SetSaveFileChooser({});
    }

    // Probes only ever go to loopback.
    QTreeWidgetItem* Node(const QString& text)
    {
        auto* item = new QTreeWidgetItem(tree.get(), {text});
        return item;
    }
    TForm3* Open(const QString& address, TProbeKind kind)
    {
        OpenProbeWindow(workspace, board->board, images, Node(address), kind);
        return FindProbeWindow(workspace, ProbeCaption(kind, address));
    }
    QList<TForm3*> ProbeWindows() const
    {
        QList<TForm3*> windows;
        for (QMdiSubWindow* sub : workspace->subWindowList(QMdiArea::CreationOrder))
            if (auto* w = qobject_cast<TForm3*>(sub->widget()))
                windows.append(w);
        return windows;
    }

    // The window's place on the board takes lines of the test's own from
    // now on: its run ends there and then.
    std::shared_ptr<TRunSink> OwnLines(const TForm3* window)
    {
        return board->board.Attach(window->RunId(), *window->Run()->Order);
    }
    // A monitor window opened as the Monitor command opens it, whose lines
    // are the test's.
    TForm3* MonitorWindowWithOwnLines(const QString& address)
    {
        TForm3* window = NewProbeWindow(workspace, board->board, images[3], TProbeKind::Monitor, address, 30);
        sink = OwnLines(window);
        return window;
    }
    // A line of the test's own, shown at once.
    void Show(const TRunEvent& line)
    {
        sink->Post(line);
        board->board.ApplyNow();
    }

    // The colours of a normal, a slow and a failed line as the window's run
    // took them from the options: played in after its own lines.
    std::array<QColor, 3> LineColours(TForm3* window)
    {
        const std::shared_ptr<TRunSink> lines = OwnLines(window);
        lines->Post(Line(QStringLiteral("normal"), 0));
        lines->Post(Line(QStringLiteral("slow"), 60000));
        lines->Post(Line(QStringLiteral("failed"), 0, true));
        board->board.ApplyNow();
        window->ShowOutput();
        std::array<QColor, 3> colours;
        // The empty block after the last line break is not a line.
        QTextBlock block = window->TasliMemo1->document()->lastBlock().previous();
        for (int i = 2; i >= 0 && block.isValid(); --i, block = block.previous())
            colours[std::size_t(i)] = block.begin().fragment().charFormat().foreground().color();
        return colours;
    }
    // The failures in a row after which the window's monitor is down, with
    // the count its run took from the options; 0 when not within 60.
    int FailuresUntilDown(const TForm3* window)
    {
        int down = 0;
        const QMetaObject::Connection heard =
            QObject::connect(&board->board, &TMonitorBoard::Notice, [&](const TMonitorNotice& notice) {
                if (notice.monitor == window->RunId() && notice.state == TMonitorState::Down)
                    down = 1;
            });
        const std::shared_ptr<TRunSink> lines = OwnLines(window);
        int failures = 1;
        for (; failures <= 60 && !down; ++failures) {
            lines->Post(Line(QStringLiteral("Request timed out."), 0, true, failures));
            board->board.ApplyNow();
        }
        QObject::disconnect(heard);
        return down ? failures - 1 : 0;
    }

    // Puts the options with the edit made in force, for the runs started after.
    void SetOptions(const std::function<void(TOptions&)>& edit) { EditOptions(options, edit); }

    // Outlive the windows, which TearDown deletes.
    TOptionsStore options;
    std::unique_ptr<TTestBoard> board;
    std::shared_ptr<TRunSink> sink;
    QMdiArea* workspace = nullptr;
    QList<QIcon> images;
    std::unique_ptr<QTreeWidget> tree;
};

TEST_F(ProbeWindow, NothingSelectedOpensNothing)
{
    OpenProbeWindow(workspace, board->board, images, nullptr, TProbeKind::Ping);
    EXPECT_EQ(workspace->subWindowList().size(), 1);
}

TEST_F(ProbeWindow, EachCommandOpensItsWindow)
{
    struct {
        TProbeKind kind;
        const char* caption;
        int image;
        int hopLimit;
        bool monitorControls;
        int gridRow;
    } const cases[] = {
        {TProbeKind::Ping, "Ping - 127.0.0.1", 2, 128, false, 0},
        {TProbeKind::Trace, "Trace - 127.0.0.1", 4, 30, false, 0},
        {TProbeKind::Monitor, "Monitor - 127.0.0.1", 3, 30, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        TForm3* window = Open(QStringLiteral("127.0.0.1"), c.kind);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->windowTitle(), QString::fromLatin1(c.caption));
        EXPECT_EQ(window->SubWindow()->windowIcon().cacheKey(), images[c.image].cacheKey());
        EXPECT_TRUE(window->SubWindow()->isVisible());
        EXPECT_EQ(window->ProbeKind, c.kind);
        EXPECT_EQ(window->HopLimit, c.hopLimit);
        EXPECT_EQ(window->Address, QStringLiteral("127.0.0.1"));
        EXPECT_EQ(GridRowOf(frmGrid, window->RunId()), c.gridRow);
        EXPECT_EQ(window->Button1->isVisibleTo(window), c.monitorControls);
        EXPECT_EQ(window->stLastCleared->isVisibleTo(window), c.monitorControls);
        // Its run started with the window; the board ends a trace only as
        // the main thread serves it, so its order can be read here.
        const TRunState* run = window->Run();
        ASSERT_NE(run, nullptr);
        ASSERT_TRUE(run->Order.has_value());
        EXPECT_EQ(run->Kind, c.kind);
        EXPECT_EQ(run->Order->Address, QStringLiteral("127.0.0.1"));
        EXPECT_EQ(run->Order->HopLimit, c.hopLimit);
        EXPECT_EQ(run->Order->ClearFirst, c.kind != TProbeKind::Monitor);
    }
    EXPECT_EQ(GridCell(frmGrid, colAddress, 1), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(frmGrid->RowCount(), 3);
}

TEST_F(ProbeWindow, StartRoutinesCopyTheOptions)
{
    SetOptions([&](TOptions& o) {
        o.BufferSize = 321;
        o.ErrorColor = 1;
        o.ForeColor = 2;
        o.SlowColor = 3;
        o.SlowTime = 250;
        o.ResolveHost = true;
        o.PacketInterval = 2;
        o.Packets = 7;
        o.ReceiveTimeout = QString::number(1500);
        o.ErrorCount = 9;
        o.AlertAddress = QStringLiteral("noc@example.org");
    });

    auto common = [&](TForm3* w) {
        SCOPED_TRACE(w->windowTitle().toStdString());
        const TRunState& run = *w->Run();
        EXPECT_EQ(run.BufferLines, 321);
        EXPECT_EQ(run.SlowTime, 250u);
        EXPECT_TRUE(run.Order->ResolveNames);
        EXPECT_EQ(run.Order->ReceiveTimeout, 1500);
        EXPECT_EQ(run.Shown.sent, 0);
        EXPECT_EQ(LineColours(w), (std::array<QColor, 3>{TColorBox::ColorAt(2), TColorBox::ColorAt(3),
                                                         TColorBox::ColorAt(1)}));
    };
    TForm3* ping = Open(QStringLiteral("127.0.0.1"), TProbeKind::Ping);
    EXPECT_EQ(ping->Run()->Order->Interval, 2000);
    EXPECT_EQ(ping->Run()->Order->PacketCount, 7);
    common(ping);

    TForm3* trace = Open(QStringLiteral("127.0.0.1"), TProbeKind::Trace);
    EXPECT_EQ(trace->Run()->Order->Interval, 0);
    common(trace);

    TForm3* monitor = Open(QStringLiteral("127.0.0.1"), TProbeKind::Monitor);
    EXPECT_EQ(monitor->Run()->Order->Interval, 2000);
    common(monitor);
    EXPECT_EQ(FailuresUntilDown(monitor), 9);
}

// The options dialog edits a copy: a run takes the options in force when it
// starts, so edits closed with Cancel reach no run, and confirmed ones reach
// the runs started after, new or started again, never one already running.
TEST_F(ProbeWindow, RunsStartedAfterTheDialogTakeWhatItConfirmed)
{
    TForm3* monitor = Open(QStringLiteral("127.0.0.1"), TProbeKind::Monitor);
    const TRunId running = monitor->RunId();
    ASSERT_TRUE(monitor->Running());
    const auto edit = [](TfrmOptions& d) {
        d.sePackets->SetValue(9);
        d.seBufferSize->SetValue(700);
        d.seReceiveTimeout->SetValue(1200);
        d.seErrorCount->SetValue(3);
        d.edAlertAddress->setText(QStringLiteral("night@example.org"));
        d.cbErrorColor->SetItemIndex(12);
    };
    const struct {
        const char* close;
        bool ok;
        int packets, buffer, timeout;
        QColor error;
    } cases[] = {
        {"Cancel", false, 4, 100, 5000, TColorBox::ColorAt(9)},
        {"Ok", true, 9, 700, 1200, TColorBox::ColorAt(12)},
    };
    TfrmOptions dialog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.close);
        QTimer::singleShot(0, &dialog, [&] {
            edit(dialog);
            c.ok ? dialog.accept() : dialog.reject();
        });
        EXPECT_EQ(dialog.Execute(options), c.ok);
        for (const QString& address : {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")}) {
            SCOPED_TRACE(address.toStdString());
            TForm3* ping = Open(address, TProbeKind::Ping);
            ASSERT_TRUE(ping->Running());
            EXPECT_EQ(ping->Run()->Order->PacketCount, c.packets);
            EXPECT_EQ(ping->Run()->BufferLines, c.buffer);
            EXPECT_EQ(ping->Run()->Order->ReceiveTimeout, c.timeout);
            EXPECT_EQ(LineColours(ping)[2], c.error);
        }
        TForm3* second = Open(QStringLiteral("127.0.0.4"), TProbeKind::Monitor);
        EXPECT_EQ(FailuresUntilDown(second), c.ok ? 3 : 25);
        second->SubWindow()->close();
        // The monitor that was running keeps what it started with.
        EXPECT_EQ(monitor->RunId(), running);
        EXPECT_TRUE(monitor->Running());
        EXPECT_EQ(monitor->Run()->BufferLines, 100);
        EXPECT_EQ(monitor->Run()->Order->ReceiveTimeout, 5000);
    }
    // Its failed lines keep the colour it took as it started.
    EXPECT_EQ(LineColours(monitor)[2], TColorBox::ColorAt(9));
}

TEST_F(ProbeWindow, CommandsFindTheOpenWindowByExactCaption)
{
    QList<TMonitorNotice> notices;
    const QObject listening; // for as long as the test
    QObject::connect(&board->board, &TMonitorBoard::Notice, &listening,
                     [&](const TMonitorNotice& notice) { notices.append(notice); });
    TForm3* ping = Open(QStringLiteral("localhost"), TProbeKind::Ping);
    const TRunId place = ping->RunId();
    const QFont font = ping->TasliMemo1->font();
    SetOptions([](TOptions& o) { o.FontSize = int(FontSizeNames().indexOf(QStringLiteral("26"))); });
    ASSERT_TRUE(ProcessUntil([] { return RunningRunCount() == 1; }));

    // The same text in another category shares the window; the earlier run
    // is stopped and let go, and the new one replaces the old output.
    EXPECT_EQ(Open(QStringLiteral("localhost"), TProbeKind::Ping), ping);
    EXPECT_EQ(ProbeWindows().size(), 1);
    EXPECT_EQ(ping->RunId(), place);
    EXPECT_TRUE(ping->Running());
    EXPECT_TRUE(ping->Run()->Order->ClearFirst);
    EXPECT_TRUE(ProcessUntil([] { return RunningRunCount() == 1; })) << "the earlier run went on";
    EXPECT_EQ(ping->TasliMemo1->font(), font);
    EXPECT_EQ(workspace->activeSubWindow(), ping->SubWindow());

    // Captions compare case-sensitively.
    EXPECT_NE(Open(QStringLiteral("LOCALHOST"), TProbeKind::Ping), ping);
    EXPECT_EQ(ProbeWindows().size(), 2);

    TForm3* trace = Open(QStringLiteral("localhost"), TProbeKind::Trace);
    EXPECT_TRUE(trace->Run()->Order->ClearFirst);
    EXPECT_EQ(Open(QStringLiteral("localhost"), TProbeKind::Trace), trace);
    EXPECT_FALSE(trace->Run()->Order->ClearFirst);

    // A monitor's command only brings its window forward: its run goes on.
    TForm3* monitor = Open(QStringLiteral("localhost"), TProbeKind::Monitor);
    const TRunId running = monitor->RunId();
    EXPECT_EQ(Open(QStringLiteral("localhost"), TProbeKind::Monitor), monitor);
    EXPECT_EQ(monitor->RunId(), running);
    EXPECT_TRUE(monitor->Running());
    EXPECT_TRUE(notices.isEmpty()) << "the monitor's run was stopped";
    EXPECT_EQ(frmGrid->RowCount(), 3);
    EXPECT_EQ(ProbeWindows().size(), 4);
    EXPECT_EQ(workspace->activeSubWindow(), monitor->SubWindow());
}

TEST_F(ProbeWindow, EndedWorkerIsForgottenAndCloseLeavesItAlone)
{
    SetOptions([&](TOptions& o) {
        o.Packets = 1;
        o.PacketInterval = 1;
        o.ReceiveTimeout = QString::number(200);
    });
    TForm3* ping = Open(QStringLiteral("127.0.0.1"), TProbeKind::Ping);
    ASSERT_TRUE(ProcessUntil([&] { return !ping->Running(); }, 15000));
    QPointer<QMdiSubWindow> sub = ping->SubWindow();
    EXPECT_TRUE(sub->close());
    EXPECT_TRUE(ProcessUntil([&] { return sub.isNull(); }));
}

// Real echoes on loopback take a few microseconds: the lines keep whole ms,
// as they always did, while the graph, its hover text and the export carry
// the microseconds instead of a row of zeros.
TEST_F(ProbeWindow, LoopbackTripsBelowAMillisecondReachGraphAndExport)
{
    SetOptions([](TOptions& o) {
        o.Packets = 3;
        o.PacketInterval = 1;
    });
    TForm3* ping = Open(QStringLiteral("127.0.0.1"), TProbeKind::Ping);
    ASSERT_TRUE(ProcessUntil([&] { return !ping->Running(); }, 15000));
    const std::vector<TLatencySample> samples(ping->Graph->Samples().begin(), ping->Graph->Samples().end());
    const std::vector<TExportRow> rows = ExportRowsOf(ping->ExportSource(), {});
    ASSERT_EQ(samples.size(), 3u);
    ASSERT_EQ(rows.size(), 3u);
    const QStringList lines = ping->TasliMemo1->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3);

    // A busy machine may hold one echo up past a millisecond, not all three.
    size_t fastest = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(samples[i].lost);
        EXPECT_GT(samples[i].tripUs, 0u);
        ASSERT_TRUE(rows[i].tripUs.has_value());
        EXPECT_EQ(*rows[i].tripUs, samples[i].tripUs);
        EXPECT_TRUE(lines[int(i)].contains(QStringLiteral(" time=%1ms ").arg(samples[i].tripUs / 1000)))
            << lines[int(i)].toStdString();
        if (samples[i].tripUs < samples[fastest].tripUs)
            fastest = i;
    }
    const quint32 trip = samples[fastest].tripUs;
    ASSERT_LT(trip, 1000u);
    EXPECT_TRUE(ExportCsv(rows).contains(("," + ExportTripText(trip) + ",").toUtf8()));
    EXPECT_TRUE(ExportTripText(trip).startsWith(QStringLiteral("0.")));
    EXPECT_NE(ExportTripText(trip), QStringLiteral("0.000"));

    const QPoint at(int(ping->Graph->XOfTime(samples[fastest].timeMs)), ping->Graph->PlotRect().center().y());
    EXPECT_TRUE(ping->Graph->HoverText(at).endsWith(QStringLiteral("\nReply %1 ms").arg(TripText(trip))))
        << ping->Graph->HoverText(at).toStdString();
}

TEST_F(ProbeWindow, DisplayOptionsGoToTheOutput)
{
    const QString family = QFontDatabase::families().contains(QStringLiteral("DejaVu Sans Mono"))
                               ? QStringLiteral("DejaVu Sans Mono")
                               : QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    SetOptions([&](TOptions& o) {
        o.Font = family;
        o.FontSize = int(FontSizeNames().indexOf(QStringLiteral("14")));
    });
    SetOptions([&](TOptions& o) {
        o.ForeColor = 4;
        o.BackColor = 5;
    });
    TForm3* window = Open(QStringLiteral("127.0.0.1"), TProbeKind::Trace);
    const QPlainTextEdit* memo = window->TasliMemo1;
    EXPECT_EQ(memo->font().family(), family);
    EXPECT_EQ(memo->font().pointSize(), 14);
    EXPECT_EQ(memo->palette().color(QPalette::Text), TColorBox::ColorAt(4));
    EXPECT_EQ(memo->palette().color(QPalette::Base), TColorBox::ColorAt(5));
}

// New windows are sized for a whole reply line with a name, at the display
// font, and their statistics, within the area; each opens one title-bar step
// below and right of the last, and back at the top left when the next step
// would leave the area.
TEST_F(ProbeWindow, NewWindowsShowAWholeReplyLineAndCascade)
{
    const QString line =
        QStringLiteral("Reply from 203.0.113.10 [target.kelvaro.test] bytes=1044 time=999ms TTL=62");
    const struct {
        const char* fontSize;
        QSize area;
        bool fits; // the area has room for the whole line
    } cases[] = {
        {"8", {1200, 800}, true},
        {"10", {1200, 800}, true},
        {"14", {1400, 900}, true},
        {"10", {420, 300}, false},
    };
    int address = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "font size " << c.fontSize << ", area " << c.area.width() << "x" << c.area.height());
        SetOptions(
            [&](TOptions& o) { o.FontSize = int(FontSizeNames().indexOf(QString::fromLatin1(c.fontSize))); });
        workspace->resize(c.area);
        QApplication::processEvents();
        const QRect area = workspace->viewport()->rect();
        QMdiSubWindow* last = workspace->subWindowList(QMdiArea::CreationOrder).constLast();
        bool wrapped = false;
        // Until the cascade has come back to the top left, and one step beyond.
        for (int n = 0, afterWrap = 0; n < 60 && afterWrap < 2; ++n, afterWrap += wrapped ? 1 : 0) {
            TForm3* window = Open(QStringLiteral("127.0.0.%1").arg(address++), TProbeKind::Ping);
            ASSERT_NE(window, nullptr);
            QMdiSubWindow* sub = window->SubWindow();
            // The title bar as laid out: the step that leaves the last one's title in view.
            const int step = sub->contentsMargins().top();
            ASSERT_GT(step, 0);
            EXPECT_TRUE(area.contains(sub->geometry())) << n;
            const QRect next(last->pos() + QPoint(step, step), sub->size());
            if (area.contains(next)) {
                EXPECT_EQ(sub->pos(), next.topLeft()) << n;
            } else {
                EXPECT_EQ(sub->pos(), QPoint(0, 0)) << n;
                wrapped = true;
            }
            last = sub;

            // The statistics stand whole inside the window and the area.
            const QRect panel(window->Panel1->mapTo(workspace->viewport(), QPoint(0, 0)),
                              window->Panel1->size());
            EXPECT_TRUE(area.contains(panel)) << n;
            EXPECT_GE(window->Panel1->width(), window->stAverageTrip->geometry().right() + 1) << n;
            if (n > 0)
                continue;
            // A whole reply line, added below the run's own, needs no scrolling sideways.
            QPlainTextEdit* memo = window->TasliMemo1;
            ASSERT_TRUE(ProcessUntil([&] { return !memo->toPlainText().isEmpty(); }));
            window->Output().AddLine(QDateTime(QDate(2024, 3, 9), QTime(12, 34, 56)), line, Qt::black, false,
                                     100);
            window->Output().ShowNow();
            QApplication::processEvents();
            if (c.fits) {
                EXPECT_EQ(memo->horizontalScrollBar()->maximum(), 0);
            } else {
                EXPECT_EQ(sub->size(), area.size());
            }
        }
        EXPECT_TRUE(wrapped);
        for (TForm3* window : ProbeWindows())
            window->SubWindow()->close();
        ASSERT_TRUE(ProcessUntil([&] { return ProbeWindows().isEmpty(); }));
    }
}

TEST_F(ProbeWindow, FontSizeWithoutEntryShowsErrorAndLeavesWindowWithoutARun)
{
    TBoxRecorder boxes;
    SetOptions([](TOptions& o) { o.FontSize = -1; });
    Guarded([&] {
        OpenProbeWindow(workspace, board->board, images, Node(QStringLiteral("127.0.0.1")),
                        TProbeKind::Monitor);
    });
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("'' is not a valid integer value"));
    TForm3* window = FindProbeWindow(workspace, QStringLiteral("Monitor - 127.0.0.1"));
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->Running());
    ASSERT_NE(window->Run(), nullptr);
    EXPECT_FALSE(window->Run()->Order.has_value()) << "a run started";
    // Closing it gives its grid row back all the same.
    EXPECT_EQ(frmGrid->RowCount(), 3);
    window->SubWindow()->close();
    EXPECT_EQ(frmGrid->RowCount(), 2);
}

TEST_F(ProbeWindow, ClosingAMonitorWindowMovesTheLaterRowsUp)
{
    TForm3* a = Open(QStringLiteral("127.0.0.1"), TProbeKind::Monitor);
    TForm3* b = Open(QStringLiteral("127.0.0.2"), TProbeKind::Monitor);
    TForm3* c = Open(QStringLiteral("127.0.0.3"), TProbeKind::Monitor);
    TForm3* ping = Open(QStringLiteral("127.0.0.4"), TProbeKind::Ping);
    const auto rowOf = [](const TForm3* window) { return GridRowOf(frmGrid, window->RunId()); };
    EXPECT_EQ(rowOf(a), 1);
    EXPECT_EQ(rowOf(b), 2);
    EXPECT_EQ(rowOf(c), 3);
    EXPECT_NE(ping->RunId(), 0u);
    EXPECT_EQ(rowOf(ping), 0);
    EXPECT_EQ(frmGrid->RowCount(), 5);
    // Figures no loopback echo gives, one set per row.
    SetOptions([](TOptions& o) { o.SlowTime = 1000; });
    const std::shared_ptr<TRunSink> aLines = OwnLines(a);
    aLines->Post(Line(QStringLiteral("reply"), 111));
    const std::shared_ptr<TRunSink> cLines = OwnLines(c);
    cLines->Post(Line(QStringLiteral("reply"), 333));
    cLines->Post(Line(QStringLiteral("reply"), 333));
    cLines->Post(Line(QStringLiteral("Request timed out."), 1000, true));
    board->board.ApplyNow();
    const TRunId bPlace = b->RunId();

    b->SubWindow()->close();
    EXPECT_EQ(board->board.State(bPlace), nullptr) << "the run of a closed window goes on";
    EXPECT_EQ(b->RunId(), 0u);
    EXPECT_EQ(rowOf(a), 1);
    EXPECT_EQ(rowOf(c), 2);
    EXPECT_EQ(frmGrid->RowCount(), 4);
    const QStringList rows[] = {{"127.0.0.1", "111 ms", "="}, {"127.0.0.3", "333 ms", "==!"}};
    for (int row = 1; row <= 2; ++row) {
        EXPECT_EQ(GridCell(frmGrid, colAddress, row), rows[row - 1][0]);
        EXPECT_EQ(GridCell(frmGrid, colLongestTrip, row), rows[row - 1][1]);
        EXPECT_EQ(GridCell(frmGrid, colTrend, row), rows[row - 1][2]);
    }
    for (int column = 0; column < colCount; ++column)
        EXPECT_TRUE(GridCell(frmGrid, column, 3).isEmpty());

    // A new monitor takes the blank last row.
    TForm3* d = Open(QStringLiteral("127.0.0.5"), TProbeKind::Monitor);
    EXPECT_EQ(rowOf(d), 3);
    EXPECT_EQ(frmGrid->RowCount(), 5);
}

// However many monitors run, each has a row of its own, in the order they
// were opened, and each window's echoes reach its own row.
TEST_F(ProbeWindow, ThreeHundredMonitorsEachShowTheirOwnFiguresInTheirOwnRow)
{
    constexpr int kMonitors = 300;
    // One echo each, then a pause that outlasts the test; no name lookups.
    SetOptions([](TOptions& o) {
        o.PacketInterval = 3600;
        o.ResolveHost = false;
    });
    const auto addressOf = [](int i) { return QStringLiteral("127.0.%1.%2").arg(i / 250).arg(i % 250 + 1); };
    QList<TForm3*> windows;
    for (int i = 0; i < kMonitors; ++i)
        windows.append(
            NewProbeWindow(workspace, board->board, images[3], TProbeKind::Monitor, addressOf(i), 30));
    EXPECT_EQ(frmGrid->RowCount(), kMonitors + 2);
    ASSERT_TRUE(ProcessUntil(
        [&] {
            for (TForm3* window : windows) {
                // Most of the windows are covered: their figures wait until read.
                window->ShowOutput();
                if (window->stPacketsSent->text() != QStringLiteral("1"))
                    return false;
            }
            return true;
        },
        60000));

    // Two echoes of each window's own, the second with a trip time no other
    // has, in place of its run.
    std::vector<std::shared_ptr<TRunSink>> sinks;
    for (int i = 0; i < kMonitors; ++i) {
        ASSERT_TRUE(windows[i]->Running()) << i;
        sinks.push_back(OwnLines(windows[i]));
        sinks.back()->Post(Line(QStringLiteral("reply"), 1));
        sinks.back()->Post(Line(QStringLiteral("reply %1").arg(i), 5000 + i, i % 2 == 1));
    }
    board->board.ApplyNow();
    for (int i = 0; i < kMonitors; ++i) {
        SCOPED_TRACE(i);
        TForm3* window = windows[i];
        window->ShowOutput();
        const int row = GridRowOf(frmGrid, window->RunId());
        ASSERT_EQ(row, i + 1);
        EXPECT_EQ(GridCell(frmGrid, colAddress, row), addressOf(i));
        EXPECT_EQ(GridCell(frmGrid, colLastTrip, row), QStringLiteral("%1 ms").arg(5000 + i));
        EXPECT_EQ(GridCell(frmGrid, colPacketsLost, row),
                  window->stPacketsLost->text() + QStringLiteral(" of 2"));
        EXPECT_EQ(GridCell(frmGrid, colLongestTrip, row), window->stLongestTrip->text());
        const QString trend = GridCell(frmGrid, colTrend, row);
        ASSERT_EQ(trend.size(), 2);
        EXPECT_EQ(trend.back() == u'!', i % 2 == 1) << trend.toStdString();
    }
    for (int column = 0; column < colCount; ++column)
        EXPECT_TRUE(GridCell(frmGrid, column, kMonitors + 1).isEmpty());
}

TEST_F(ProbeWindow, ClosingTheOnlyMonitorWindowBlanksRowOne)
{
    TForm3* window = MonitorWindowWithOwnLines(QStringLiteral("127.0.0.1"));
    for (int i = 0; i < 3; ++i)
        Show(Line());
    EXPECT_EQ(GridCell(frmGrid, colTrend, 1), QStringLiteral("==="));
    window->SubWindow()->close();
    EXPECT_EQ(frmGrid->RowCount(), 2);
    for (int column = 0; column < colCount; ++column)
        EXPECT_TRUE(GridCell(frmGrid, column, 1).isEmpty()) << column;
    ProcessUntil(
        [&] { return FindProbeWindow(workspace, QStringLiteral("Monitor - 127.0.0.1")) == nullptr; });
}

TEST_F(ProbeWindow, DisplayStepAfterCloseWritesNothing)
{
    QPointer<TForm3> window = MonitorWindowWithOwnLines(QStringLiteral("127.0.0.1"));
    const TRunId place = window->RunId();
    Show(Line(QStringLiteral("before")));
    const QString text = window->TasliMemo1->toPlainText();
    window->SubWindow()->close();
    // The window let go of its place on the board, and with it of its run.
    EXPECT_EQ(board->board.State(place), nullptr);
    ASSERT_FALSE(window.isNull()); // freed only once the event loop runs
    Show(Line(QStringLiteral("after")));
    EXPECT_EQ(window->TasliMemo1->toPlainText(), text);
    EXPECT_EQ(frmGrid->RowCount(), 2);
    EXPECT_TRUE(GridCell(frmGrid, colTrend, 1).isEmpty());
    ASSERT_TRUE(ProcessUntil([&] { return window.isNull(); }));
    Show(Line(QStringLiteral("later")));
    EXPECT_EQ(frmGrid->RowCount(), 2);
}

// Reset zeroes the figures, not the output, the trend or the failures in a
// row: the outage under way still brings its alert at the error count.
TEST_F(ProbeWindow, ResetZeroesTheFiguresButNotTheFailuresInARow)
{
    SetOptions([](TOptions& o) { o.ErrorCount = 3; });
    TForm3* window = MonitorWindowWithOwnLines(QStringLiteral("127.0.0.1"));
    QList<TMonitorState> notices;
    const QObject listening; // for as long as the test
    QObject::connect(&board->board, &TMonitorBoard::Notice, &listening,
                     [&](const TMonitorNotice& notice) { notices.append(notice.state); });
    Show(Line(QStringLiteral("reply"), 25));
    Show(Line(QStringLiteral("Request timed out."), 1000, true, 1));
    Show(Line(QStringLiteral("Request timed out."), 1000, true, 2));
    ASSERT_EQ(window->stPacketsLost->text(), QStringLiteral("2"));
    window->stLastCleared->setText(QString());
    const QString output = window->TasliMemo1->toPlainText();
    const QString trend = GridCell(frmGrid, colTrend, 1);

    window->Button1->click();
    const TRunState& run = *window->Run();
    EXPECT_EQ(run.Sent, 0);
    EXPECT_EQ(run.Received, 0);
    EXPECT_EQ(run.Longest, 0);
    EXPECT_EQ(run.Shortest, 0);
    EXPECT_EQ(run.TotalTrip, 0);
    const QStringList figures{window->stPacketsSent->text(),  window->stPacketsReceived->text(),
                              window->stPacketsLost->text(),  window->stLongestTrip->text(),
                              window->stShortestTrip->text(), window->stAverageTrip->text()};
    EXPECT_EQ(figures, QStringList({"0", "0", "0", "0 ms", "0 ms", "0 ms"}));
    EXPECT_TRUE(window->stLastCleared->text().startsWith(
        QLocale().toString(QDate::currentDate(), QLocale::ShortFormat)));
    EXPECT_EQ(window->TasliMemo1->toPlainText(), output);
    EXPECT_EQ(GridCell(frmGrid, colTrend, 1), trend);
    EXPECT_TRUE(notices.isEmpty());
    Show(Line(QStringLiteral("Request timed out."), 1000, true, 3));
    EXPECT_EQ(notices, QList<TMonitorState>{TMonitorState::Down});
    EXPECT_EQ(window->stPacketsSent->text(), QStringLiteral("1"));

    // Once the run has ended, Reset still writes zeros.
    board->board.Stop(window->RunId());
    window->Button1->click();
    EXPECT_EQ(window->stPacketsSent->text(), QStringLiteral("0"));
}

TEST_F(ProbeWindow, ShowWritesTheTimeOfLastReset)
{
    TForm3* window = Open(QStringLiteral("127.0.0.1"), TProbeKind::Monitor);
    const QRegularExpression form(
        QStringLiteral("^") +
        QRegularExpression::escape(QLocale().toString(QDate::currentDate(), QLocale::ShortFormat)) +
        QStringLiteral(" \\d\\d:\\d\\d\\.\\d\\d$"));
    EXPECT_TRUE(form.match(window->stLastCleared->text()).hasMatch())
        << window->stLastCleared->text().toStdString();
    EXPECT_TRUE(window->stLastCleared->isVisible());
}

// Until the user moves the divider, the graph pane has its height but never
// more than half the room, however the window is first sized: the output
// keeps room for its lines.
TEST(ProbeWindowLayout, GraphPaneTakesAtMostHalfTheRoom)
{
    TOptionsStore options;
    TTestBoard board(options);
    QMdiArea area;
    area.resize(1100, 940);
    area.show();
    for (const int height : {250, 300, 420, 700}) {
        SCOPED_TRACE(height);
        auto* window = new TForm3(board.board);
        QMdiSubWindow* sub = area.addSubWindow(window);
        sub->setGeometry(0, 0, 450, height);
        sub->show();
        QApplication::processEvents();
        QApplication::processEvents();
        const QList<int> sizes = window->GraphSplitter->sizes();
        const int total = sizes.value(0) + sizes.value(1);
        ASSERT_GT(total, 0);
        int expected = std::min(GraphPaneHeight(), total / 2);
        if (expected < window->Graph->minimumSizeHint().height())
            expected = 0;
        EXPECT_EQ(sizes.value(1), expected);
        EXPECT_GE(sizes.value(0), total / 2);
        sub->close();
    }
}

TEST(TimeStamp, TwoDigitsEachWithOptionalShortDate)
{
    const QDate date(2024, 3, 9);
    struct {
        QTime time;
        const char* expected;
    } const cases[] = {
        {QTime(9, 5, 3), "09:05.03"}, {QTime(23, 59, 7), "23:59.07"}, {QTime(0, 0, 0), "00:00.00"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FormatTimeStamp(QDateTime(date, c.time), false), QString::fromLatin1(c.expected));
        EXPECT_EQ(FormatTimeStamp(QDateTime(date, c.time), true),
                  QLocale().toString(date, QLocale::ShortFormat) + QLatin1Char(' ') +
                      QString::fromLatin1(c.expected));
    }
}

TEST_F(ProbeWindow, ControlsAsDesigned)
{
    TForm3 window(board->board);
    EXPECT_EQ(HelpTopicOf(&window), 100);
    EXPECT_TRUE(window.TasliMemo1->isReadOnly());
    EXPECT_EQ(window.TasliMemo1->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(window.Panel1->height(), 74);
    struct {
        QLabel* label;
        const char* caption;
        QPoint place;
        QLabel* buddy;
        const char* initial;
    } const rows[] = {
        {window.Label1, "Packets Sent:", {7, 7}, window.stPacketsSent, "0"},
        {window.Label2, "Packets Received:", {7, 21}, window.stPacketsReceived, "0"},
        {window.Label6, "Packets Lost:", {7, 36}, window.stPacketsLost, "0"},
        {window.Label3, "Longest Trip:", {214, 7}, window.stLongestTrip, "0 ms"},
        {window.Label4, "Shortest Trip:", {214, 21}, window.stShortestTrip, "0 ms"},
        {window.Label5, "Average Trip:", {214, 36}, window.stAverageTrip, "0 ms"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.label->text(), QString::fromLatin1(r.caption));
        EXPECT_EQ(r.label->pos(), r.place);
        EXPECT_EQ(r.label->buddy(), r.buddy);
        EXPECT_TRUE(r.label->font().bold());
        EXPECT_EQ(r.buddy->text(), QString::fromLatin1(r.initial));
        EXPECT_TRUE(r.buddy->alignment().testFlag(Qt::AlignRight));
    }
    EXPECT_EQ(window.Button1->text(), QStringLiteral("Reset"));
    EXPECT_EQ(window.Button1->geometry(), QRect(7, 52, 61, 18));
    EXPECT_FALSE(window.Button1->isVisibleTo(&window));
    EXPECT_FALSE(window.stLastCleared->isVisibleTo(&window));
    const QList<QAction*> items = window.PopupMenu1->actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Select All"));
    EXPECT_EQ(items[0]->shortcut(), QKeySequence(QStringLiteral("Ctrl+A")));
    EXPECT_EQ(items[1]->text(), QStringLiteral("Copy"));
    EXPECT_EQ(items[1]->shortcut(), QKeySequence(QStringLiteral("Ctrl+C")));
    EXPECT_TRUE(items[2]->isSeparator());
    EXPECT_EQ(items[3]->text(), QStringLiteral("Save As.."));
    EXPECT_EQ(items[3]->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
}

TEST_F(ProbeWindow, SelectAllAndCopyTakeTheWholeOutput)
{
    TForm3 window(board->board);
    window.TasliMemo1->setPlainText(QStringLiteral("first\nsecond"));
    window.SelectAll1->trigger();
    window.Copy1->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("first\nsecond"));
}

TEST_F(ProbeWindow, SaveAsWritesPlainTextWithCrLf)
{
    QTemporaryDir dir;
    TForm3* window = MonitorWindowWithOwnLines(QStringLiteral("127.0.0.1"));
    for (const char* message : {"one", "two\r\nProcess terminated."})
        Show(Line(QString::fromLatin1(message)));
    const QStringList lines = window->TasliMemo1->toPlainText().split(QLatin1Char('\n'));
    const QByteArray expected = (lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n").toUtf8();

    struct {
        const char* chosen;
        const char* written;
    } const cases[] = {{"output", "output.txt"}, {"trace.log", "trace.log"}, {"a.b/noext", "a.b/noext.txt"}};
    QDir(dir.path()).mkdir(QStringLiteral("a.b"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        const QString chosen = dir.filePath(QString::fromLatin1(c.chosen));
        SetSaveFileChooser([&](QWidget*) { return chosen; });
        window->Save1->trigger();
        QFile file(dir.filePath(QString::fromLatin1(c.written)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), expected);
    }

    // Cancelling writes nothing.
    const int files = QDir(dir.path()).entryList(QDir::Files).size();
    SetSaveFileChooser([](QWidget*) { return QString(); });
    window->Save1->trigger();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), files);
}

// F1 where the main window's F1 does not reach: in the output's menu (its
// highlighted item's page, else the window's), the graph's history menu and
// the save dialog.
TEST_F(ProbeWindow, F1InTheMenusAndTheSaveDialogOpensTheirPages)
{
    TForm3* window = Open(QStringLiteral("127.0.0.1"), TProbeKind::Monitor);
    ASSERT_NE(window, nullptr);
    test::THelpRecorder help;
    QStringList expected;

    const struct {
        QAction* item;
        const char* title;
    } items[] = {{window->Save1, "Saving the output: text, CSV and JSON"}, {window->Copy1, "Kelvaro Help"}};
    for (const auto& i : items) {
        window->PopupMenu1->popup(window->mapToGlobal(QPoint(10, 10)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->PopupMenu1));
        window->PopupMenu1->setActiveAction(i.item);
        QTest::keyClick(window->PopupMenu1, Qt::Key_F1);
        EXPECT_FALSE(window->PopupMenu1->isVisible()) << i.title;
        expected.append(QString::fromLatin1(i.title));
    }

    emit window->Graph->customContextMenuRequested(QPoint(5, 5));
    auto* historyMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(historyMenu, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(historyMenu));
    QTest::keyClick(historyMenu, Qt::Key_F1);
    expected.append(QStringLiteral("History"));

    // The real dialog, in its own loop: the test presses F1 there and cancels.
    SetSaveFileChooser({});
    bool pressed = false;
    QTimer::singleShot(0, window, [&pressed] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->activateWindow();
        if (QTest::qWaitForWindowActive(dialog)) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_F1);
            pressed = true;
        }
        dialog->reject();
    });
    QTimer never;
    never.setSingleShot(true);
    QObject::connect(&never, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    never.start(30000);
    window->Save1->trigger();
    EXPECT_TRUE(pressed);
    expected.append(QStringLiteral("Saving the output: text, CSV and JSON"));

    EXPECT_EQ(help.titles, expected);
}

TEST_F(ProbeWindow, SaveAsFailureShowsTheErrorBox)
{
    QTemporaryDir dir;
    TBoxRecorder boxes;
    TForm3 window(board->board);
    window.TasliMemo1->setPlainText(QStringLiteral("kept\n"));
    const QString target = dir.filePath(QStringLiteral("missing/out.txt"));
    SetSaveFileChooser([&](QWidget*) { return target; });
    window.Save1->trigger();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
    EXPECT_TRUE(boxes.seen[0].text.contains(QStringLiteral("out.txt"))) << boxes.seen[0].text.toStdString();
    EXPECT_EQ(window.TasliMemo1->toPlainText(), QStringLiteral("kept\n"));
    EXPECT_FALSE(QFile::exists(target));
}

// A monitor window with a history file of its own, as the program gives
// its windows: the history is read for a save and cleared off the main
// thread, so a file that another program holds locked never stops the
// windows.
class MonitorHistoryWindow : public ProbeWindow {
protected:
    void SetUp() override
    {
        ProbeWindow::SetUp();
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("history.sqlite"));
        store = std::make_unique<THistoryStore>(path);
        ASSERT_TRUE(store->Working()) << store->LastError().toStdString();
        // The board the windows start their runs on keeps this history.
        board = std::make_unique<TTestBoard>(options, store.get());
        frmGrid->Follow(board->board);
    }
    void TearDown() override
    {
        ProbeWindow::TearDown();
        // As at the program's exit: the runs that add to the history end first.
        EXPECT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }, 30000));
        store.reset();
    }

    void Add(const QString& address, qint64 timeMs, std::optional<uint32_t> tripUs)
    {
        store->Add(THistorySample{{timeMs, !tripUs, tripUs.value_or(0)}, address});
    }

    // Another process holds the read-mark locks of the file's WAL index
    // (bytes 123 to 127 of the "-shm" file in SQLite's WAL format), as during
    // another program's recovery: every new read of the file waits, at most
    // about ten seconds, until the object goes.
    class THeldReads {
    public:
        explicit THeldReads(const QString& path)
            : holder_({QStringLiteral("python3"), QStringLiteral("-c"),
                       QStringLiteral("import fcntl, os, sys, time\n"
                                      "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                                      "fcntl.lockf(fd, fcntl.LOCK_EX, 5, 123, 0)\n"
                                      "print('held', flush=True)\n"
                                      "time.sleep(3600)\n"),
                       path + QStringLiteral("-shm")},
                      true)
        {
            held_ = holder_.ReadLine(30000) == "held";
        }
        bool Held() const { return held_; }

    private:
        TChildProcess holder_;
        bool held_ = false;
    };

    QTemporaryDir dir;
    QString path;
    std::unique_ptr<THistoryStore> store;
};

// CSV and JSON of a monitor window: the history's echoes over the graph's
// span up to the window's first own echo, then the window's own. The history
// is read off the main thread; a locked file holds the save, not the window.
TEST_F(MonitorHistoryWindow, SavedHistoryIsReadOffTheMainThread)
{
    const QString address = QStringLiteral("192.0.2.7");
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    constexpr qint64 kMinute = 60 * 1000;
    Add(address, now - 20 * kMinute, 900u); // before the graph's ten minutes
    Add(address, now - 5 * kMinute, 1500u);
    Add(address, now - 4 * kMinute, std::nullopt);
    Add(address, now - 5 * kMinute / 2, 700u); // after the window's first own echo
    Add(QStringLiteral("192.0.2.8"), now - 4 * kMinute, 800u);
    store->Flush();

    TForm3* window = MonitorWindowWithOwnLines(address);
    {
        const QSignalBlocker quiet(window->Graph);
        window->Graph->SetSpan(TGraphSpan::TenMinutes);
    }
    std::vector<TExportRow> expected;
    for (const auto& [at, trip] : {std::pair{now - 5 * kMinute, std::optional<uint32_t>(1500)},
                                   std::pair{now - 4 * kMinute, std::optional<uint32_t>()}}) {
        TExportRow row;
        row.at = QDateTime::fromMSecsSinceEpoch(at, Qt::UTC);
        row.address = address;
        row.tripUs = trip;
        row.outcome = trip ? QStringLiteral("reply") : QStringLiteral("lost");
        expected.push_back(row);
    }
    uint32_t number = 0;
    for (const qint64 at : {now - 3 * kMinute, now - 2 * kMinute}) {
        TRunEvent line;
        line.At = QDateTime::fromMSecsSinceEpoch(at, Qt::UTC);
        line.Message = QStringLiteral("Reply from %1").arg(address);
        line.Echo = TEchoRecord{++number, address, 1044, 1200, 64, TReplyStatusTypes::rsEcho, false};
        window->ShowEcho(line, 100);
        expected.push_back(ExportRowOf(line.At, *line.Echo, address));
    }

    const auto save = [&](const QString& name) {
        const QString file = dir.filePath(name);
        SetSaveFileChooser([file](QWidget*) { return file; });
        window->Save1->trigger();
        return file;
    };
    for (const char* name : {"monitor.csv", "monitor.json"}) {
        SCOPED_TRACE(name);
        const QString file = save(QString::fromLatin1(name));
        ASSERT_TRUE(ProcessUntil([&] { return QFile::exists(file); }, 30000));
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(written.readAll()),
                  QString::fromUtf8(ExportBytes(ExportFormatOf(file), expected)));
    }

    // The file locked: the window serves its events while the read waits,
    // and the file comes once the lock is gone.
    {
        std::optional<THeldReads> held(std::in_place, path);
        ASSERT_TRUE(held->Held());
        const QString file = save(QStringLiteral("locked.csv"));
        bool fired = false;
        bool writtenAtTimer = true;
        QTimer::singleShot(0, window, [&] {
            fired = true;
            writtenAtTimer = QFile::exists(file);
            held.reset();
        });
        ASSERT_TRUE(ProcessUntil([&] { return fired && QFile::exists(file); }, 30000));
        EXPECT_FALSE(writtenAtTimer);
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(written.readAll()), QString::fromUtf8(ExportCsv(expected)));
    }

    // A window closed while its history is read writes nothing.
    {
        std::optional<THeldReads> held(std::in_place, path);
        ASSERT_TRUE(held->Held());
        const QString file = save(QStringLiteral("closed.csv"));
        QPointer<QMdiSubWindow> sub = window->SubWindow();
        sub->close();
        ASSERT_TRUE(ProcessUntil([&] { return sub.isNull(); }));
        held.reset();
        // The answer is on its way to the main thread once the question is
        // over: the questions are answered in the order asked.
        std::atomic<bool> answered{false};
        store->Ask([&answered] { answered = true; });
        ASSERT_TRUE(ProcessUntil([&] { return answered.load(); }));
        QApplication::processEvents();
        QApplication::processEvents();
        EXPECT_FALSE(QFile::exists(file));
    }
}

// Clearing a monitor's history waits for the history's writer off the main
// thread: with the file locked by another connection, the window serves its
// events; once the lock is gone, the history and what the graph showed of it go.
TEST_F(MonitorHistoryWindow, ClearingWaitsForALockedFileOffTheMainThread)
{
    const QString address = QStringLiteral("127.0.0.1");
    const QString other = QStringLiteral("192.0.2.9");
    const qint64 opened = QDateTime::currentMSecsSinceEpoch();
    Add(address, opened - 5 * 60 * 1000, 1500u);
    Add(address, opened - 4 * 60 * 1000, std::nullopt);
    Add(other, opened - 4 * 60 * 1000, 800u);
    store->Flush();

    TForm3* window = Open(address, TProbeKind::Monitor);
    ASSERT_NE(window, nullptr);
    const auto historyShown = [&] {
        for (const TLatencySample& sample : window->Graph->Samples())
            if (sample.timeMs < opened)
                return true;
        return false;
    };
    ASSERT_TRUE(ProcessUntil(historyShown, 30000));
    QAction* clearOne = nullptr;
    for (QAction* action : window->findChildren<QAction*>())
        if (action->text() == QStringLiteral("Clear History of This Address..."))
            clearOne = action;
    ASSERT_NE(clearOne, nullptr);

    auto lock = std::make_unique<TSqliteConnection>(path, SQLITE_OPEN_READWRITE);
    lock->Exec("PRAGMA busy_timeout = 30000; BEGIN EXCLUSIVE");
    TBoxRecorder boxes;
    boxes.answers = {TModalResult::mrYes};
    clearOne->trigger();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtConfirmation);

    bool fired = false;
    bool shownAtTimer = false;
    QTimer::singleShot(0, window, [&] {
        fired = true;
        shownAtTimer = historyShown();
        lock.reset();
    });
    ASSERT_TRUE(ProcessUntil([&] { return fired && !historyShown(); }, 30000));
    EXPECT_TRUE(shownAtTimer);
    EXPECT_TRUE(store->Working()) << store->LastError().toStdString();
    EXPECT_TRUE(store->Samples(address, 0, opened).isEmpty());
    EXPECT_EQ(store->Samples(other, 0, opened).size(), 1);
}

// The program's end with windows and runs in their pause, in the program's
// order: the windows go without their close handling, then the engine
// stops; every run has ended at once, and nothing is left.
void ProgramExitWithRunsInTheirPause()
{
    constexpr int kRuns = 255;
    auto engine = std::make_unique<TProbeEngine>();
    TOptionsStore options;
    TMailService mail;
    TMonitorBoard board(
        *engine, [&options] { return options.Value(); }, nullptr, &mail);
    auto* workspace = new QMdiArea;
    workspace->show();
    frmGrid = TfrmGrid::CreateIn(workspace);
    frmGrid->Follow(board);
    QList<QPointer<TForm3>> windows;
    for (int i = 0; i < kRuns; ++i)
        windows.append(OpenHourlyMonitor(workspace, options, board,
                                         QStringLiteral("127.0.%1.%2").arg(i / 250).arg(i % 250 + 1)));
    if (!ProcessUntil([&] { return std::all_of(windows.begin(), windows.end(), ShowsALine); }, 60000))
        _exit(2);
    if (RunningRunCount() != kRuns)
        _exit(3);
    delete workspace;
    engine->Stop();
    if (RunningRunCount() != 0)
        _exit(4);
    _exit(0);
}

TEST(ProgramExit, EndsRunsInTheirPause)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ProgramExitWithRunsInTheirPause(), ::testing::ExitedWithCode(0), "");
}

} // namespace
