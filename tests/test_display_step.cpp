// The worker's display step: counting, statistics, the coloured line, the
// output's trimming and the monitor grid row, driven with filled reply records.
#include "GridCells.h"
#include "TestSupport.h"
#include "document/OptionsStore.h"
#include "probe/MonitorRun.h"
#include "probe/PingRun.h"
#include "windows/RunOutput.h"
#include "windows/RunView.h"
#include "windows/TForm3.h"
#include "windows/TfrmGrid.h"

#include <QApplication>
#include <QBackingStore>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTemporaryDir>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace kelvaro;
using namespace kelvaro::test;

namespace {

// Lets a step's posted events through: a widget's check and its repaint are
// each a posted event of their own.
void Settle()
{
    for (int pass = 0; pass < 3; ++pass)
        QApplication::processEvents();
}

struct TEcho {
    uint32_t trip;
    bool failed;
};

const QColor kNormal(Qt::blue);
const QColor kSlow(Qt::darkYellow);
const QColor kError(Qt::red);

class DisplayStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        frmGrid = new TfrmGrid;
        window = std::make_unique<TForm3>(options);
        worker = std::make_shared<TMonitorThread>();
        view = std::make_shared<TRunView>(window.get(), worker);
        worker->Window = view;
        worker->BufferLines = 1600;
        worker->ClearFirst = false;
        worker->NormalColor = kNormal;
        worker->SlowColor = kSlow;
        worker->ErrorColor = kError;
        worker->SlowTime = 100;
    }
    void TearDown() override
    {
        delete frmGrid;
        frmGrid = nullptr;
    }

    void Step(uint32_t trip, bool failed, const QString& message = QStringLiteral("reply"))
    {
        worker->LastTrip = trip;
        worker->Failed = failed;
        worker->Message = message;
        view->UpdateDisplay(worker->Line());
    }

    // Gives the window the grid's blank last row, as a monitor window does.
    void TakeRow() { window->TakeGridRow(QStringLiteral("192.0.2.1")); }

    QStringList Lines() const
    {
        QStringList lines = window->TasliMemo1->toPlainText().split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.constLast().isEmpty())
            lines.removeLast();
        return lines;
    }
    QColor LineColor(int line) const
    {
        const QTextBlock block = window->TasliMemo1->document()->findBlockByNumber(line);
        const QTextBlock::iterator it = block.begin();
        return it.atEnd() ? QColor() : it.fragment().charFormat().foreground().color();
    }
    QStringList Statistics() const
    {
        return {window->stPacketsSent->text(),  window->stPacketsReceived->text(),
                window->stPacketsLost->text(),  window->stLongestTrip->text(),
                window->stShortestTrip->text(), window->stAverageTrip->text()};
    }

    const TOptionsStore options;
    std::unique_ptr<TForm3> window;
    // Never started: the test plays the run's part.
    std::shared_ptr<TMonitorThread> worker;
    std::shared_ptr<TRunView> view;
};

struct TStatisticsCase {
    const char* name;
    std::vector<TEcho> before; // echoes before Reset
    bool reset;
    std::vector<TEcho> echoes;
    QStringList expected; // sent, received, lost, longest, shortest, average
};

TEST_F(DisplayStep, StatisticsFollowTheReplies)
{
    const std::vector<TStatisticsCase> cases = {
        {"first reply 40 ms", {}, false, {{40, false}}, {"1", "1", "0", "40 ms", "40 ms", "40 ms"}},
        {"0 ms then 20 ms", {}, false, {{0, false}, {20, false}}, {"2", "2", "0", "20 ms", "0 ms", "10 ms"}},
        {"10 and 15 round half to even",
         {},
         false,
         {{10, false}, {15, false}},
         {"2", "2", "0", "15 ms", "10 ms", "12 ms"}},
        {"15 and 20 round half to even",
         {},
         false,
         {{15, false}, {20, false}},
         {"2", "2", "0", "20 ms", "15 ms", "18 ms"}},
        {"no reply at all",
         {},
         false,
         {{1000, true}, {1000, true}, {1000, true}},
         {"3", "0", "3", "0 ms", "0 ms", "0 ms"}},
        {"a failure between replies",
         {},
         false,
         {{10, false}, {5000, true}, {20, false}},
         {"3", "2", "1", "20 ms", "10 ms", "15 ms"}},
        {"reset then a slower reply",
         {{5, false}, {7, false}},
         true,
         {{30, false}},
         {"1", "1", "0", "30 ms", "30 ms", "30 ms"}},
        {"reset then 0 ms",
         {{5, false}},
         true,
         {{0, false}, {9, false}},
         {"2", "2", "0", "9 ms", "0 ms", "4 ms"}},
        {"trip above the signed 32-bit range",
         {},
         false,
         {{4294967290u, false}},
         {"1", "1", "0", "4294967290 ms", "4294967290 ms", "4294967290 ms"}},
    };
    for (const TStatisticsCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (const TEcho& e : c.before)
            Step(e.trip, e.failed);
        if (c.reset) {
            // Reset reaches the worker through the window's monitor reference.
            window->MonitorThread = worker.get();
            window->Button1Click();
            window->MonitorThread = nullptr;
            EXPECT_EQ(Statistics(), QStringList({"0", "0", "0", "0 ms", "0 ms", "0 ms"}));
        }
        for (const TEcho& e : c.echoes)
            Step(e.trip, e.failed);
        EXPECT_EQ(Statistics(), c.expected);
    }
}

// New statistics repaint the panel they stand on, not the child window's
// frame and title beneath it; the opaque panel looks as the window beneath
// showed through before.
TEST(ProbeWindowPanel, NewStatisticsRepaintThePanelAlone)
{
    TPaintCounter paints;
    const std::unique_ptr<TfrmGrid> grid(frmGrid = new TfrmGrid);
    const TOptionsStore options;
    QMdiArea area;
    area.resize(700, 500);
    auto* window = new TForm3(options);
    QMdiSubWindow* sub = area.addSubWindow(window);
    sub->setGeometry(10, 10, 460, 360);
    sub->show();
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    auto run = std::make_shared<TMonitorThread>();
    auto view = std::make_shared<TRunView>(window, run);
    run->Window = view;
    run->BufferLines = 100;
    auto step = [&](uint32_t trip) {
        run->LastTrip = trip;
        run->Failed = false;
        run->Message = QStringLiteral("reply");
        view->UpdateDisplay(run->Line());
        Settle();
    };
    step(5);
    sub->installEventFilter(&paints);
    window->installEventFilter(&paints);
    step(7);
    EXPECT_EQ(window->stPacketsSent->text(), QStringLiteral("2"));
    EXPECT_EQ(paints.count, 0);

    // As on screen: the top-level window's backing store.
    auto onScreen = [&] {
        window->Panel1->update();
        sub->update();
        Settle();
        auto* store = static_cast<QImage*>(area.backingStore()->paintDevice());
        const QRect at(window->Panel1->mapTo(&area, QPoint(0, 0)) * store->devicePixelRatio(),
                       window->Panel1->size() * store->devicePixelRatio());
        return store->copy(at);
    };
    const QImage opaque = onScreen();
    window->Panel1->setAutoFillBackground(false);
    const QImage clear = onScreen();
    EXPECT_TRUE(opaque == clear);
    frmGrid = nullptr;
}

TEST(AverageTrip, RoundsHalfToEven)
{
    struct {
        int64_t total, received, expected;
    } const cases[] = {{0, 0, 0}, {25, 2, 12}, {35, 2, 18}, {5, 2, 2}, {7, 2, 4}, {10, 3, 3}, {20, 3, 7}};
    for (const auto& c : cases)
        EXPECT_EQ(AverageTrip(c.total, c.received), c.expected) << c.total << "/" << c.received;
}

TEST_F(DisplayStep, LineColourAndMarkFollowSlowTimeAndFailure)
{
    struct {
        const char* name;
        uint32_t trip;
        bool failed;
        bool finished;
        QColor colour;
        QString mark;
    } const cases[] = {
        {"faster than slow time", 9, false, false, kNormal, "="},
        {"at slow time", 10, false, false, kSlow, "-"},
        {"failure whatever its trip", 1, true, false, kError, "!"},
        {"closing line is normal", 5000, false, true, kNormal, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        TakeRow();
        worker->SlowTime = 10;
        worker->Finished = c.finished;
        Step(c.trip, c.failed);
        EXPECT_EQ(LineColor(0), c.colour);
        EXPECT_EQ(GridCell(frmGrid, colTrend, 1), c.mark);
    }
}

TEST_F(DisplayStep, LineCarriesTimeStampAndMessage)
{
    Step(12, false, QStringLiteral("Reply from 127.0.0.1  bytes=1044 time=12ms TTL=64"));
    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 1);
    const QRegularExpression form(
        QStringLiteral("^\\d\\d:\\d\\d\\.\\d\\d- Reply from 127\\.0\\.0\\.1  bytes=1044 "
                       "time=12ms TTL=64$"));
    EXPECT_TRUE(form.match(lines[0]).hasMatch()) << lines[0].toStdString();
}

TEST_F(DisplayStep, ErrorWithProcessTerminatedShowsTwoLinesInErrorColour)
{
    Step(0, true, QStringLiteral("Host not found.\r\nProcess terminated."));
    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QLatin1String("- Host not found.")));
    EXPECT_EQ(lines[1], QStringLiteral("Process terminated."));
    EXPECT_EQ(LineColor(0), kError);
    EXPECT_EQ(LineColor(1), kError);
    EXPECT_EQ(Statistics().mid(0, 3), QStringList({"1", "0", "1"}));
}

TEST_F(DisplayStep, TrimmingKeepsTheFirstLine)
{
    struct {
        int bufferLines, steps, expectedLines;
    } const cases[] = {{100, 150, 100}, {100, 99, 99}, {1, 5, 2}, {2, 5, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bufferLines);
        TearDown();
        SetUp();
        worker->BufferLines = c.bufferLines;
        for (int i = 1; i <= c.steps; ++i)
            Step(1, false, QStringLiteral("line %1").arg(i));
        const QStringList lines = Lines();
        ASSERT_EQ(lines.size(), c.expectedLines);
        EXPECT_TRUE(lines.constFirst().endsWith(QLatin1String("- line 1")));
        EXPECT_TRUE(lines.constLast().endsWith(QStringLiteral("- line %1").arg(c.steps)));
        if (c.expectedLines > 2)
            EXPECT_TRUE(lines[1].endsWith(QStringLiteral("- line %1").arg(c.steps - c.expectedLines + 2)));
    }
}

// A message of several lines (the advice of a monitor without the ICMP
// right has three) is trimmed line by line: the output holds no more lines
// than the buffer however many such messages come, the first line stays and
// the rest are the newest lines.
TEST_F(DisplayStep, MessagesOfSeveralLinesKeepToTheBuffer)
{
    struct {
        int bufferLines, steps, expectedLines;
    } const cases[] = {{100, 150, 100}, {100, 20, 60}, {5, 40, 5}, {2, 10, 2}, {1, 10, 2}, {4, 1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.bufferLines << ", " << c.steps << " messages");
        TearDown();
        SetUp();
        worker->BufferLines = c.bufferLines;
        // Every line of the messages in order, as the output would show them untrimmed.
        QStringList sent;
        for (int i = 1; i <= c.steps; ++i) {
            Step(0, true, QStringLiteral("failure %1\r\nadvice %1\nsudo %1").arg(i));
            sent << QStringLiteral("- failure %1").arg(i) << QStringLiteral("advice %1").arg(i)
                 << QStringLiteral("sudo %1").arg(i);
        }
        const QStringList lines = Lines();
        ASSERT_EQ(lines.size(), c.expectedLines) << lines.join(u'\n').toStdString();
        EXPECT_EQ(window->TasliMemo1->document()->blockCount(), c.expectedLines + 1);
        const QStringList expected =
            QStringList{sent.constFirst()} + sent.mid(sent.size() - c.expectedLines + 1);
        for (int line = 0; line < c.expectedLines; ++line) {
            EXPECT_TRUE(lines[line].endsWith(expected[line])) << line << ": " << lines[line].toStdString();
            EXPECT_EQ(LineColor(line), kError);
        }
    }
}

// The user may have clicked into the output or scrolled up; each line still
// leaves the insertion point after it and in view, as at a full buffer. In
// view means the last line and the insertion point lie inside the output's
// viewport; whether the scroll bar then reads its maximum depends on how the
// font's line height divides the viewport, so heights around the window's
// are tried too.
TEST_F(DisplayStep, EachLineLeavesTheInsertionPointAtTheEndInView)
{
    window->show();
    QPlainTextEdit* memo = window->TasliMemo1;
    for (int height = 290; height <= 310; height += 3) {
        window->resize(400, height);
        for (const int bufferLines : {1600, 30}) {
            SCOPED_TRACE(testing::Message() << "height " << height << ", buffer " << bufferLines);
            memo->clear();
            worker->BufferLines = bufferLines;
            for (int i = 1; i <= 60; ++i) {
                if (i % 7 == 0) {
                    QTextCursor start = memo->textCursor();
                    start.movePosition(QTextCursor::Start);
                    start.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
                    memo->setTextCursor(start);
                    memo->verticalScrollBar()->setValue(0);
                }
                Step(1, false, QStringLiteral("line %1").arg(i));
                EXPECT_EQ(memo->textCursor().position(), memo->document()->characterCount() - 1) << i;
                EXPECT_FALSE(memo->textCursor().hasSelection()) << i;
            }
            QApplication::processEvents();
            ASSERT_GT(memo->verticalScrollBar()->maximum(), 0);
            const QRect viewport = memo->viewport()->rect();
            EXPECT_TRUE(viewport.contains(memo->cursorRect()))
                << "insertion point " << memo->cursorRect().y() << "+" << memo->cursorRect().height()
                << " outside 0+" << viewport.height();
            QTextCursor lastLine(memo->document()->lastBlock().previous());
            lastLine.movePosition(QTextCursor::EndOfBlock);
            EXPECT_TRUE(lastLine.block().text().endsWith(QStringLiteral("line 60")));
            EXPECT_TRUE(viewport.contains(memo->cursorRect(lastLine)))
                << "last line " << memo->cursorRect(lastLine).y() << "+" << memo->cursorRect(lastLine).height()
                << " outside 0+" << viewport.height();
        }
    }
}

// The output's scroll bar on screen always matches what it would draw now,
// yet a line that leaves its look as it was (a full buffer: one line in, the
// second one out) does not repaint it.
TEST_F(DisplayStep, ScrollBarRepaintsOnlyWhenItsLookChanges)
{
    struct TPaints : QObject {
        int count = 0;
        bool grabbing = false;
        bool eventFilter(QObject*, QEvent* event) override
        {
            count += event->type() == QEvent::Paint && !grabbing;
            return false;
        }
    } paints;
    window->resize(440, 300);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QScrollBar* bar = window->TasliMemo1->verticalScrollBar();
    bar->installEventFilter(&paints);
    auto onScreen = [&] {
        auto* store = static_cast<QImage*>(window->backingStore()->paintDevice());
        const QRect at(bar->mapTo(window.get(), QPoint(0, 0)) * store->devicePixelRatio(),
                       bar->size() * store->devicePixelRatio());
        return store->copy(at);
    };
    auto fresh = [&] {
        paints.grabbing = true;
        const QImage image = bar->grab().toImage().convertToFormat(onScreen().format());
        paints.grabbing = false;
        return image;
    };

    worker->BufferLines = 20;
    int line = 0;
    // Filling the buffer moves and shrinks the slider: repaints as it goes.
    for (; line < 20; ++line) {
        Step(1, false, QStringLiteral("line %1").arg(line));
        Settle();
        ASSERT_TRUE(bar->isVisible() ? onScreen() == fresh() : true) << line;
    }
    ASSERT_TRUE(bar->isVisible());
    ASSERT_GT(paints.count, 0);
    // A full buffer: the same look, no repaint.
    paints.count = 0;
    for (; line < 40; ++line) {
        Step(1, false, QStringLiteral("line %1").arg(line));
        Settle();
        ASSERT_TRUE(onScreen() == fresh()) << line;
    }
    EXPECT_EQ(paints.count, 0);
    // The user scrolls up; the next line brings the end back into view.
    bar->setValue(0);
    Settle();
    EXPECT_TRUE(onScreen() == fresh());
    EXPECT_GT(paints.count, 0);
    Step(1, false, QStringLiteral("line %1").arg(line));
    Settle();
    EXPECT_TRUE(onScreen() == fresh());
}

TEST_F(DisplayStep, ClearFirstReplacesTheOldOutput)
{
    Step(1, false, QStringLiteral("old 1"));
    Step(1, false, QStringLiteral("old 2"));
    worker->ClearFirst = true;
    Step(1, false, QStringLiteral("new"));
    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QLatin1String("- new")));
}

TEST_F(DisplayStep, ClosingLineLeavesStatisticsAndGrid)
{
    TakeRow();
    Step(40, false);
    const QStringList before = Statistics();
    const QString trend = GridCell(frmGrid, colTrend, 1);
    worker->Finished = true;
    Step(900, false, QStringLiteral("Ping - 192.0.2.1 complete."));
    EXPECT_EQ(Statistics(), before);
    EXPECT_EQ(GridCell(frmGrid, colTrend, 1), trend);
    EXPECT_EQ(GridCell(frmGrid, colLastTrip, 1), QStringLiteral("40 ms"));
    EXPECT_EQ(Lines().size(), 2);
}

TEST_F(DisplayStep, GridRowCarriesFiguresAndTheLatestTenMarks)
{
    TakeRow();
    for (int i = 0; i < 10; ++i)
        Step(20, false);
    EXPECT_EQ(GridCell(frmGrid, colTrend, 1), QStringLiteral("=========="));
    Step(3000, true, QStringLiteral("Request timed out."));
    EXPECT_EQ(GridCell(frmGrid, colTrend, 1), QStringLiteral("=========!"));
    // A failure's trip (the time waited) still fills the last trip.
    EXPECT_EQ(GridCell(frmGrid, colLastTrip, 1), QStringLiteral("3000 ms"));
    Step(200, false);
    Step(2000, true);
    EXPECT_EQ(GridCell(frmGrid, colTrend, 1), QStringLiteral("=======!-!"));
    EXPECT_EQ(GridCell(frmGrid, colPacketsLost, 1), QStringLiteral("2 of 13"));
    EXPECT_EQ(GridCell(frmGrid, colLongestTrip, 1), QStringLiteral("200 ms"));
    EXPECT_EQ(GridCell(frmGrid, colShortestTrip, 1), QStringLiteral("20 ms"));
    EXPECT_EQ(GridCell(frmGrid, colAverageTrip, 1), QStringLiteral("36 ms"));
    EXPECT_EQ(GridCell(frmGrid, colAddress, 1), QStringLiteral("192.0.2.1"));
    // The blank last row stays blank.
    EXPECT_EQ(frmGrid->RowCount(), 3);
    for (int column = 0; column < colCount; ++column)
        EXPECT_TRUE(GridCell(frmGrid, column, 2).isEmpty());
}

// The trend keeps ten marks and no more room than they need, however many
// echoes went before: in a grid in view and in a covered one alike.
TEST_F(DisplayStep, TrendTextStaysItsSizeOverManyEchoes)
{
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "grid in view" : "grid covered");
        TearDown();
        SetUp();
        if (shown)
            frmGrid->show();
        TakeRow();
        worker->BufferLines = 10;
        for (int i = 0; i < 3000; ++i)
            Step(20, i % 2 == 1);
        const QString trend = GridCell(frmGrid, colTrend, 1);
        EXPECT_EQ(trend, QStringLiteral("=!=!=!=!=!"));
        EXPECT_LE(trend.capacity(), 64) << "the text's room grows with every echo";
    }
}

TEST_F(DisplayStep, ThreeFailuresInTenEchoesReadThreeOfTen)
{
    TakeRow();
    for (int i = 0; i < 10; ++i)
        Step(10, i < 3);
    EXPECT_EQ(GridCell(frmGrid, colPacketsLost, 1), QStringLiteral("3 of 10"));
}

TEST_F(DisplayStep, WindowWithoutGridRowLeavesTheGridAlone)
{
    Step(10, false);
    for (int column = 0; column < colCount; ++column)
        EXPECT_TRUE(GridCell(frmGrid, column, 1).isEmpty());
}

TEST_F(DisplayStep, TerminateRequestLeavesTheWindowAloneButCounts)
{
    TakeRow();
    Step(10, false);
    const QString text = window->TasliMemo1->toPlainText();
    const QStringList statistics = Statistics();
    // The window lets go of its run.
    view->Detach();
    Step(30, true);
    EXPECT_EQ(window->TasliMemo1->toPlainText(), text);
    EXPECT_EQ(Statistics(), statistics);
    EXPECT_EQ(GridCell(frmGrid, colTrend, 1), QStringLiteral("="));
    EXPECT_EQ(worker->PacketsSent, 2);
    EXPECT_EQ(worker->PacketsReceived, 1);
}

TEST_F(DisplayStep, FreedWindowIsNotTouched)
{
    TakeRow();
    Step(10, false);
    window.reset();
    Step(10, false);
    EXPECT_EQ(worker->PacketsSent, 2);
    EXPECT_EQ(GridCell(frmGrid, colTrend, 1), QStringLiteral("="));
}

TEST(ReverseLookup, GivesEmptyTextOnFailure)
{
    TMonitorThread worker;
    for (const char* address : {"", "not an address", "999.1.1.1", "1::2::3", "fe80::1%no-such-link", "127.0.0.1 "})
        EXPECT_TRUE(worker.ReverseLookup(QString::fromLatin1(address)).isEmpty()) << address;
}

TEST(ReverseLookup, NamesLoopback)
{
    TMonitorThread worker;
    EXPECT_FALSE(worker.ReverseLookup(QStringLiteral("127.0.0.1")).isEmpty());
}

// A run whose own code breaks in a way no echo explains.
class TBrokenRun : public TPingThread {
protected:
    asio::awaitable<void> Execute() override
    {
        throw std::logic_error("the run broke");
        co_return;
    }
};

// An error that escapes a run is that run's last line, in the error colour.
TEST_F(DisplayStep, ErrorEscapingARunIsItsLastLine)
{
    auto run = std::make_shared<TBrokenRun>();
    run->Window = std::make_shared<TRunView>(window.get(), run);
    run->BufferLines = 1600;
    run->ClearFirst = false;
    run->ErrorColor = kError;
    run->NormalColor = kNormal;
    run->Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->RunEnded() && Lines().size() >= 2; }, 30000));
    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("- the run broke"))) << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("Process terminated."));
    EXPECT_EQ(LineColor(0), kError);
}

// A probe window wholly under another in a workspace, as most of hundreds of
// monitors are: what it shows, once in view or read, is what a window in
// view shows after the same lines.
class CoveredWindow : public ::testing::Test {
protected:
    struct TSide {
        std::shared_ptr<TMonitorThread> run;
        std::shared_ptr<TRunView> view;
    };

    void SetUp() override
    {
        frmGrid = new TfrmGrid;
        area.resize(700, 500);
        covered = new TForm3(options);
        QMdiSubWindow* sub = area.addSubWindow(covered);
        sub->setGeometry(0, 0, 500, 400);
        sub->show();
        cover = area.addSubWindow(new QWidget);
        cover->setGeometry(sub->geometry().adjusted(-5, -5, 5, 5));
        cover->show();
        area.show();
        shown = std::make_unique<TForm3>(options);
        shown->resize(500, 400);
        shown->show();
        coveredSide = Attach(covered);
        shownSide = Attach(shown.get());
        covered->TakeGridRow(QStringLiteral("192.0.2.1"));
        shown->TakeGridRow(QStringLiteral("192.0.2.2"));
        QApplication::processEvents();
    }
    void TearDown() override
    {
        delete frmGrid;
        frmGrid = nullptr;
    }

    static TSide Attach(TForm3* window)
    {
        TSide side{std::make_shared<TMonitorThread>(), nullptr};
        side.view = std::make_shared<TRunView>(window, side.run);
        side.run->Window = side.view;
        side.run->BufferLines = 1600;
        side.run->NormalColor = kNormal;
        side.run->SlowColor = kSlow;
        side.run->ErrorColor = kError;
        side.run->SlowTime = 100;
        return side;
    }

    // The same line to both windows.
    void Step(const TDisplayLine& line, int bufferLines)
    {
        for (TSide* side : {&coveredSide, &shownSide}) {
            side->run->BufferLines = bufferLines;
            side->view->UpdateDisplay(line);
        }
    }

    static TDisplayLine Line(const QString& message, uint32_t trip, bool failed = false, bool clearFirst = false)
    {
        TDisplayLine line;
        line.At = QDateTime::currentDateTimeUtc();
        line.Message = message;
        line.Trip = trip;
        line.Failed = failed;
        line.ClearFirst = clearFirst;
        return line;
    }

    // Text and colour of every line, straight from the output.
    static QStringList Output(const TForm3* window)
    {
        QStringList lines;
        for (QTextBlock block = window->TasliMemo1->document()->begin(); block.isValid(); block = block.next()) {
            const QTextBlock::iterator it = block.begin();
            const QString colour = it.atEnd() ? QString() : it.fragment().charFormat().foreground().color().name();
            lines.append(block.text() + QLatin1Char(' ') + colour);
        }
        return lines;
    }
    static QStringList Statistics(const TForm3* window)
    {
        return {window->stPacketsSent->text(),  window->stPacketsReceived->text(),
                window->stPacketsLost->text(),  window->stLongestTrip->text(),
                window->stShortestTrip->text(), window->stAverageTrip->text()};
    }

    void Uncover()
    {
        cover->move(area.width() - 10, area.height() - 10);
    }

    const TOptionsStore options;
    QMdiArea area;
    TForm3* covered = nullptr; // owned by the area
    QMdiSubWindow* cover = nullptr;
    std::unique_ptr<TForm3> shown;
    TSide coveredSide, shownSide;
};

TEST_F(CoveredWindow, LinesWaitUntilTheWindowComesIntoViewThenMatchAWindowInView)
{
    Step(Line(QStringLiteral("first"), 5), 1600);
    const QStringList before = Output(covered);
    for (int i = 0; i < 5; ++i)
        Step(Line(QStringLiteral("reply %1").arg(i), 200 * i, i == 3), 1600);
    EXPECT_EQ(Output(covered), before) << "a covered window lays out nothing";
    // The grid row is the grid's: current at once.
    EXPECT_EQ(GridCellOf(frmGrid, covered->GridKey, colPacketsLost), QStringLiteral("1 of 6"));

    Uncover();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Output(covered) == Output(shown.get()); }, 5000))
        << Output(covered).join(u'\n').toStdString();
    EXPECT_EQ(Statistics(covered), Statistics(shown.get()));
    EXPECT_EQ(Statistics(covered).constFirst(), QStringLiteral("6"));
}

// Lines that wait are trimmed as the output would trim them: the first line
// stays, the rest keep to the buffer. Any count of lines, any buffer size,
// messages of one line or several, an emptying start in between: the same
// output as in view.
TEST_F(CoveredWindow, WaitingLinesKeepTheOutputsTrimming)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // Now and then a message of several lines, as an error with its advice.
    auto message = [&](const QString& text) {
        return random() % 3 == 0 ? text + QStringLiteral("\r\nmore\nlast") : text;
    };
    struct {
        int bufferLines;
        int before; // lines shown before the window is covered
        int lines;  // lines while covered
        int clearAt; // -1: none
    } const cases[] = {
        {1, 0, 5, -1},  {2, 0, 5, -1},  {3, 2, 7, -1},  {5, 4, 0, -1},   {5, 0, 12, 6},  {4, 6, 30, -1},
        {100, 3, 150, -1}, {3, 0, 1, 0}, {2, 3, 9, 8}, {7, 1, 40, 20}, {6, 2, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.bufferLines << ", " << c.before << " then " << c.lines
                                        << ", emptied at " << c.clearAt);
        TearDown();
        SetUp();
        cover->hide();
        for (int i = 0; i < c.before; ++i)
            Step(Line(message(QStringLiteral("before %1").arg(i)), random() % 300), c.bufferLines);
        cover->show();
        cover->raise();
        QApplication::processEvents();
        for (int i = 0; i < c.lines; ++i) {
            const QString text = message(QStringLiteral("line %1").arg(i));
            const uint32_t trip = random() % 300;
            Step(Line(text, trip, random() % 4 == 0, i == c.clearAt), c.bufferLines);
        }
        EXPECT_EQ(covered->Output().Waiting(), c.lines > 0);
        covered->ShowOutput();
        EXPECT_EQ(Output(covered), Output(shown.get()));
        EXPECT_EQ(Statistics(covered), Statistics(shown.get()));
    }
}

// A new run in the window keeps another number of lines: what waits is
// shown first, so the earlier count trims the earlier lines.
TEST_F(CoveredWindow, AnotherBufferSizeTakesOverInOrder)
{
    for (int i = 0; i < 6; ++i)
        Step(Line(QStringLiteral("a %1").arg(i), 1), 3);
    for (int i = 0; i < 6; ++i)
        Step(Line(QStringLiteral("b %1").arg(i), 1), 5);
    covered->ShowOutput();
    EXPECT_EQ(Output(covered), Output(shown.get()));
}

// Whatever reads the output reads every line, covered or not.
// Lines posted by a run, as the engine posts them, reach a covered window
// too, though only a window in view hurries the display step; both end in
// order with every line counted.
TEST_F(CoveredWindow, PostedLinesReachCoveredAndShownWindowsAlike)
{
    constexpr int kLines = 40;
    std::thread engine([&] {
        for (int i = 0; i < kLines; ++i) {
            const TDisplayLine line = Line(QStringLiteral("reply %1").arg(i), 3);
            for (TSide* side : {&coveredSide, &shownSide})
                side->view->Post(line);
        }
    });
    engine.join();
    for (TSide* side : {&coveredSide, &shownSide})
        QTRY_COMPARE_WITH_TIMEOUT(side->run->PacketsSent, int64_t(kLines), 10000);
    Uncover();
    QTRY_VERIFY(!Output(covered).isEmpty() && Output(covered).constFirst().contains(QLatin1String("- reply 0")));
    EXPECT_EQ(Output(covered), Output(shown.get()));
    EXPECT_EQ(Statistics(covered), Statistics(shown.get()));
}

TEST_F(CoveredWindow, ReadersSeeEveryLine)
{
    for (int i = 0; i < 4; ++i)
        Step(Line(QStringLiteral("reply %1").arg(i), 3), 1600);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("output.txt"));
    const TSaveFileChooser previous = SetSaveFileChooser([&](QWidget*) { return path; });
    covered->Save1Click();
    SetSaveFileChooser(previous);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(file.readAll()).trimmed().endsWith(QLatin1String("- reply 3")));

    covered->SelectAll1Click();
    covered->Copy1Click();
    EXPECT_TRUE(QApplication::clipboard()->text().trimmed().endsWith(QLatin1String("- reply 3")));

    const TAlertEvidence evidence = coveredSide.view->AlertEvidence();
    ASSERT_FALSE(evidence.Lines.isEmpty());
    EXPECT_TRUE(evidence.Lines.constLast().endsWith(QLatin1String("- reply 3")));
    // The figures of the window's own grid row, under their headings.
    EXPECT_EQ(evidence.Figures,
              QStringList({"Longest Trip: 3 ms", "Shortest Trip: 3 ms", "Average Trip: 3 ms",
                           "Packets Lost: 0 of 4", "Last Trip: 3 ms", "Trend: ===="}));
}

} // namespace
