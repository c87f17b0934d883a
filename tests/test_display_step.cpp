// The display step: what a run's lines do to its window and its grid row as
// the monitor board applies them (counting, statistics, the coloured line,
// the output's trimming, the trend), played into a window's place on the
// board as a run would post them.
#include "BoardFixture.h"
#include "GridCells.h"
#include "OptionsEdit.h"
#include "TestSupport.h"
#include "board/RunLines.h"
#include "platform/widgets/ColorBox.h"
#include "probe/PingThread.h"
#include "windows/RunOutput.h"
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
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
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

// The colours of the options in force.
QColor Normal(const TOptionsStore& options)
{
    return TColorBox::ColorAt(options.Value().ForeColor);
}
QColor Slow(const TOptionsStore& options)
{
    return TColorBox::ColorAt(options.Value().SlowColor);
}
QColor Error(const TOptionsStore& options)
{
    return TColorBox::ColorAt(options.Value().ErrorColor);
}

// Starts the window's run as its command does (to loopback), then gives its
// place on the board to lines of the test's own: the run ends there and
// then, and the window keeps what it took from the options as it started.
std::shared_ptr<TRunSink> TakeLines(TForm3& window, TProbeKind kind, const QString& address)
{
    window.Address = address;
    window.HopLimit = 30;
    if (kind == TProbeKind::Monitor)
        window.StartMonitor();
    else
        window.StartPing(false);
    return window.Board().Attach(window.RunId(), *window.Run()->Order);
}

TRunEvent Line(const QString& message, uint32_t trip, bool failed = false, bool clearFirst = false,
               bool finished = false)
{
    TRunEvent line = RunLine(message, trip, failed);
    line.ClearFirst = clearFirst;
    line.Finished = finished;
    return line;
}

struct TEcho {
    uint32_t trip;
    bool failed;
};

class DisplayStep : public ::testing::Test {
protected:
    void SetUp() override { Make(); }
    void TearDown() override { Drop(); }

    // A window, its board and the grid that follows the board; the window's
    // run keeps the buffer and slow time given, and its lines are the test's.
    void Make(int bufferLines = 1600, int slowTime = 100, TProbeKind kind = TProbeKind::Monitor)
    {
        Drop();
        EditOptions(options, [&](TOptions& o) {
            o.BufferSize = bufferLines;
            o.SlowTime = slowTime;
        });
        board = std::make_unique<TTestBoard>(options);
        grid = std::make_unique<TfrmGrid>();
        grid->Follow(board->board);
        window = std::make_unique<TForm3>(board->board);
        sink = TakeLines(*window, kind, QStringLiteral("127.0.0.1"));
    }
    void Drop()
    {
        sink.reset();
        window.reset();
        grid.reset();
        board.reset();
    }
    // A new run in the window with the buffer given: the output stays.
    void NewRun(int bufferLines)
    {
        EditOptions(options, [&](TOptions& o) { o.BufferSize = bufferLines; });
        sink = board->board.Attach(window->RunId(), *window->Run()->Order);
    }

    // One line as its run posts it, applied at once.
    void Step(uint32_t trip, bool failed, const QString& message = QStringLiteral("reply"),
              bool finished = false, bool clearFirst = false)
    {
        sink->Post(Line(message, trip, failed, clearFirst, finished));
        board->board.ApplyNow();
    }

    QString Cell(int column) const { return GridCellOf(grid.get(), window->RunId(), column); }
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
    const TRunState& State() const { return *window->Run(); }

    TOptionsStore options;
    std::unique_ptr<TTestBoard> board;
    std::unique_ptr<TfrmGrid> grid;
    std::unique_ptr<TForm3> window;
    std::shared_ptr<TRunSink> sink;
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
        Make();
        for (const TEcho& e : c.before)
            Step(e.trip, e.failed);
        if (c.reset) {
            window->Button1Click();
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
    TOptionsStore options;
    TTestBoard board(options);
    QMdiArea area;
    area.resize(700, 500);
    auto* window = new TForm3(board.board);
    QMdiSubWindow* sub = area.addSubWindow(window);
    sub->setGeometry(10, 10, 460, 360);
    sub->show();
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    const std::shared_ptr<TRunSink> sink =
        TakeLines(*window, TProbeKind::Monitor, QStringLiteral("127.0.0.1"));
    auto step = [&](uint32_t trip) {
        sink->Post(Line(QStringLiteral("reply"), trip));
        board.board.ApplyNow();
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
        {"faster than slow time", 9, false, false, Normal(options), "="},
        {"at slow time", 10, false, false, Slow(options), "-"},
        {"failure whatever its trip", 1, true, false, Error(options), "!"},
        {"closing line is normal", 5000, false, true, Normal(options), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(1600, 10);
        Step(c.trip, c.failed, QStringLiteral("reply"), c.finished);
        EXPECT_EQ(LineColor(0), c.colour);
        EXPECT_EQ(Cell(colTrend), c.mark);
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
    EXPECT_EQ(LineColor(0), Error(options));
    EXPECT_EQ(LineColor(1), Error(options));
    EXPECT_EQ(Statistics().mid(0, 3), QStringList({"1", "0", "1"}));
}

TEST_F(DisplayStep, TrimmingKeepsTheFirstLine)
{
    struct {
        int bufferLines, steps, expectedLines;
    } const cases[] = {{100, 150, 100}, {100, 99, 99}, {1, 5, 2}, {2, 5, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bufferLines);
        Make(c.bufferLines);
        for (int i = 1; i <= c.steps; ++i)
            Step(1, false, QStringLiteral("line %1").arg(i));
        const QStringList lines = Lines();
        ASSERT_EQ(lines.size(), c.expectedLines);
        EXPECT_TRUE(lines.constFirst().endsWith(QLatin1String("- line 1")));
        EXPECT_TRUE(lines.constLast().endsWith(QStringLiteral("- line %1").arg(c.steps)));
        if (c.expectedLines > 2) {
            EXPECT_TRUE(lines[1].endsWith(QStringLiteral("- line %1").arg(c.steps - c.expectedLines + 2)));
        }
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
        Make(c.bufferLines);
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
            EXPECT_EQ(LineColor(line), Error(options));
        }
    }
}

// An alert quotes the window's last lines as the window shows them, however
// small its buffer and however many lines its messages have: the output's
// first line stays there, so it stays in the quote.
TEST_F(DisplayStep, TheAlertsLinesAreTheLastLinesTheWindowShows)
{
    struct {
        int bufferLines, steps;
        bool severalLines; // every third message has three lines
    } const cases[] = {{1600, 30, false}, {1600, 4, false}, {1, 5, false},   {2, 5, false},   {3, 2, false},
                       {5, 12, false},    {10, 30, false},  {11, 30, false}, {12, 30, false}, {4, 9, true},
                       {9, 20, true},     {2, 7, true},     {30, 50, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.bufferLines << ", " << c.steps << " messages"
                                        << (c.severalLines ? " of several lines" : ""));
        Make(c.bufferLines);
        for (int i = 1; i <= c.steps; ++i)
            Step(1, i % 3 == 0,
                 c.severalLines && i % 3 == 0 ? QStringLiteral("failure %1\r\nadvice\nsudo").arg(i)
                                              : QStringLiteral("line %1").arg(i));
        const QStringList shown = Lines();
        EXPECT_EQ(State().LatestLines(), shown.mid(std::max<qsizetype>(0, shown.size() - 10)));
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
            NewRun(bufferLines);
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
                << "last line " << memo->cursorRect(lastLine).y() << "+"
                << memo->cursorRect(lastLine).height() << " outside 0+" << viewport.height();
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

    NewRun(20);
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
    Step(1, false, QStringLiteral("new"), false, true);
    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QLatin1String("- new")));
    // What an alert would quote starts there too.
    ASSERT_EQ(State().LatestLines().size(), 1);
    EXPECT_EQ(State().LatestLines(), lines);
}

// The closing line is counted (the run's last line) but changes no figure:
// neither the statistics nor the grid row.
TEST_F(DisplayStep, ClosingLineLeavesStatisticsAndGrid)
{
    Step(40, false);
    const QStringList before = Statistics();
    const QString trend = Cell(colTrend);
    Step(900, false, QStringLiteral("Ping - 127.0.0.1 complete."), true);
    EXPECT_EQ(Statistics(), before);
    EXPECT_EQ(Cell(colTrend), trend);
    EXPECT_EQ(Cell(colLastTrip), QStringLiteral("40 ms"));
    EXPECT_EQ(Cell(colPacketsLost), QStringLiteral("0 of 1"));
    EXPECT_EQ(Lines().size(), 2);
    EXPECT_EQ(State().Sent, 2);
}

TEST_F(DisplayStep, GridRowCarriesFiguresAndTheLatestTenMarks)
{
    for (int i = 0; i < 10; ++i)
        Step(20, false);
    EXPECT_EQ(Cell(colTrend), QStringLiteral("=========="));
    Step(3000, true, QStringLiteral("Request timed out."));
    EXPECT_EQ(Cell(colTrend), QStringLiteral("=========!"));
    // A failure's trip (the time waited) still fills the last trip.
    EXPECT_EQ(Cell(colLastTrip), QStringLiteral("3000 ms"));
    Step(200, false);
    Step(2000, true);
    EXPECT_EQ(Cell(colTrend), QStringLiteral("=======!-!"));
    EXPECT_EQ(Cell(colPacketsLost), QStringLiteral("2 of 13"));
    EXPECT_EQ(Cell(colLongestTrip), QStringLiteral("200 ms"));
    EXPECT_EQ(Cell(colShortestTrip), QStringLiteral("20 ms"));
    EXPECT_EQ(Cell(colAverageTrip), QStringLiteral("36 ms"));
    EXPECT_EQ(Cell(colAddress), QStringLiteral("127.0.0.1"));
    // The row as an alert quotes it, under the grid's headings.
    EXPECT_EQ(State().FigureTexts(),
              QStringList({"Longest Trip: 200 ms", "Shortest Trip: 20 ms", "Average Trip: 36 ms",
                           "Packets Lost: 2 of 13", "Last Trip: 2000 ms", "Trend: =======!-!"}));
    // The blank last row stays blank.
    EXPECT_EQ(grid->RowCount(), 3);
    for (int column = 0; column < colCount; ++column)
        EXPECT_TRUE(GridCell(grid.get(), column, 2).isEmpty());
}

// The trend keeps ten marks and no more room than they need, however many
// echoes went before: in a grid in view and in a covered one alike.
TEST_F(DisplayStep, TrendTextStaysItsSizeOverManyEchoes)
{
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "grid in view" : "grid covered");
        Make(10);
        if (shown)
            grid->show();
        for (int i = 0; i < 3000; ++i)
            Step(20, i % 2 == 1);
        const QString trend = Cell(colTrend);
        EXPECT_EQ(trend, QStringLiteral("=!=!=!=!=!"));
        EXPECT_LE(trend.capacity(), 64) << "the text's room grows with every echo";
        EXPECT_LE(State().Trend.capacity(), 64) << "the text's room grows with every echo";
    }
}

TEST_F(DisplayStep, ThreeFailuresInTenEchoesReadThreeOfTen)
{
    for (int i = 0; i < 10; ++i)
        Step(10, i < 3);
    EXPECT_EQ(Cell(colPacketsLost), QStringLiteral("3 of 10"));
}

TEST_F(DisplayStep, WindowWithoutGridRowLeavesTheGridAlone)
{
    Make(1600, 100, TProbeKind::Ping);
    Step(10, false);
    EXPECT_EQ(Statistics().constFirst(), QStringLiteral("1"));
    EXPECT_EQ(grid->RowCount(), 2);
    for (int column = 0; column < colCount; ++column)
        EXPECT_TRUE(GridCell(grid.get(), column, 1).isEmpty());
}

// A run the window let go of writes nowhere: not to the window, not to the
// grid row, and it counts nowhere either.
TEST_F(DisplayStep, StoppedRunLeavesTheWindowAndTheGridAlone)
{
    Step(10, false);
    const QString text = window->TasliMemo1->toPlainText();
    const QStringList statistics = Statistics();
    board->board.Stop(window->RunId());
    EXPECT_FALSE(window->Running());
    Step(30, true);
    EXPECT_EQ(window->TasliMemo1->toPlainText(), text);
    EXPECT_EQ(Statistics(), statistics);
    EXPECT_EQ(Cell(colTrend), QStringLiteral("="));
    EXPECT_EQ(State().Sent, 1);
}

// A window that goes takes its place on the board and its grid row with it;
// its run's later lines reach nothing.
TEST_F(DisplayStep, FreedWindowIsNotTouched)
{
    Step(10, false);
    ASSERT_EQ(grid->Model()->MonitorRows(), 1);
    const TRunId id = window->RunId();
    window.reset();
    EXPECT_EQ(board->board.State(id), nullptr);
    EXPECT_EQ(grid->Model()->MonitorRows(), 0);
    sink->Post(Line(QStringLiteral("reply"), 10));
    board->board.ApplyNow();
    EXPECT_EQ(grid->Model()->MonitorRows(), 0);
    EXPECT_EQ(grid->RowCount(), 2);
}

TEST(ReverseLookup, GivesEmptyTextOnFailure)
{
    for (const char* address :
         {"", "not an address", "999.1.1.1", "1::2::3", "fe80::1%no-such-link", "127.0.0.1 "})
        EXPECT_TRUE(TMyThread::ReverseLookup(QString::fromLatin1(address)).isEmpty()) << address;
}

TEST(ReverseLookup, NamesLoopback)
{
    EXPECT_FALSE(TMyThread::ReverseLookup(QStringLiteral("127.0.0.1")).isEmpty());
}

// A run whose own code breaks in a way no echo explains.
class TBrokenRun : public TPingThread {
public:
    using TPingThread::TPingThread;

protected:
    asio::awaitable<void> Execute() override
    {
        throw std::logic_error("the run broke");
        co_return;
    }
};

// An error that escapes a run is that run's last line, in the error colour,
// and the run has ended.
TEST_F(DisplayStep, ErrorEscapingARunIsItsLastLine)
{
    Make(1600, 100, TProbeKind::Ping);
    const TRunOrder order = *State().Order;
    auto run = std::make_shared<TBrokenRun>(order);
    run->Start(board->board.Engine(), board->board.Attach(window->RunId(), order));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Running() && Lines().size() >= 2; }, 30000));
    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("- the run broke"))) << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("Process terminated."));
    EXPECT_EQ(LineColor(0), Error(options));
    EXPECT_TRUE(run->RunEnded());
}

// A probe window wholly under another in a workspace, as most of hundreds of
// monitors are: what it shows, once in view or read, is what a window in
// view shows after the same lines.
class CoveredWindow : public ::testing::Test {
protected:
    void SetUp() override { Make(1600); }
    void TearDown() override { Drop(); }

    void Make(int bufferLines)
    {
        Drop();
        EditOptions(options, [&](TOptions& o) {
            o.BufferSize = bufferLines;
            o.SlowTime = 100;
        });
        board = std::make_unique<TTestBoard>(options);
        grid = std::make_unique<TfrmGrid>();
        grid->Follow(board->board);
        area = std::make_unique<QMdiArea>();
        area->resize(700, 500);
        covered = new TForm3(board->board);
        QMdiSubWindow* sub = area->addSubWindow(covered);
        sub->setGeometry(0, 0, 500, 400);
        sub->show();
        cover = area->addSubWindow(new QWidget);
        cover->setGeometry(sub->geometry().adjusted(-5, -5, 5, 5));
        cover->show();
        area->show();
        shown = std::make_unique<TForm3>(board->board);
        shown->resize(500, 400);
        shown->show();
        coveredSink = TakeLines(*covered, TProbeKind::Monitor, QStringLiteral("127.0.0.1"));
        shownSink = TakeLines(*shown, TProbeKind::Monitor, QStringLiteral("127.0.0.2"));
        bufferLines_ = bufferLines;
        QApplication::processEvents();
    }
    void Drop()
    {
        coveredSink.reset();
        shownSink.reset();
        shown.reset();
        area.reset();
        grid.reset();
        board.reset();
    }

    // The same line to both windows, applied at once; another buffer size
    // starts new runs in both.
    void Step(const TRunEvent& line, int bufferLines)
    {
        if (bufferLines != bufferLines_) {
            EditOptions(options, [&](TOptions& o) { o.BufferSize = bufferLines; });
            coveredSink = board->board.Attach(covered->RunId(), *covered->Run()->Order);
            shownSink = board->board.Attach(shown->RunId(), *shown->Run()->Order);
            bufferLines_ = bufferLines;
        }
        coveredSink->Post(line);
        shownSink->Post(line);
        board->board.ApplyNow();
    }

    // Text and colour of every line, straight from the output.
    static QStringList Output(const TForm3* window)
    {
        QStringList lines;
        for (QTextBlock block = window->TasliMemo1->document()->begin(); block.isValid();
             block = block.next()) {
            const QTextBlock::iterator it = block.begin();
            const QString colour =
                it.atEnd() ? QString() : it.fragment().charFormat().foreground().color().name();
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

    void Uncover() { cover->move(area->width() - 10, area->height() - 10); }

    TOptionsStore options;
    std::unique_ptr<TTestBoard> board;
    std::unique_ptr<TfrmGrid> grid;
    std::unique_ptr<QMdiArea> area;
    TForm3* covered = nullptr; // owned by the area
    QMdiSubWindow* cover = nullptr;
    std::unique_ptr<TForm3> shown;
    std::shared_ptr<TRunSink> coveredSink, shownSink;
    int bufferLines_ = 0;
};

TEST_F(CoveredWindow, LinesWaitUntilTheWindowComesIntoViewThenMatchAWindowInView)
{
    Step(Line(QStringLiteral("first"), 5), 1600);
    const QStringList before = Output(covered);
    for (int i = 0; i < 5; ++i)
        Step(Line(QStringLiteral("reply %1").arg(i), 200 * i, i == 3), 1600);
    EXPECT_EQ(Output(covered), before) << "a covered window lays out nothing";
    // The grid row is the grid's: current at once.
    EXPECT_EQ(GridCellOf(grid.get(), covered->RunId(), colPacketsLost), QStringLiteral("1 of 6"));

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
        int before;  // lines shown before the window is covered
        int lines;   // lines while covered
        int clearAt; // -1: none
    } const cases[] = {
        {1, 0, 5, -1},     {2, 0, 5, -1}, {3, 2, 7, -1}, {5, 4, 0, -1},  {5, 0, 12, 6}, {4, 6, 30, -1},
        {100, 3, 150, -1}, {3, 0, 1, 0},  {2, 3, 9, 8},  {7, 1, 40, 20}, {6, 2, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.bufferLines << ", " << c.before << " then "
                                        << c.lines << ", emptied at " << c.clearAt);
        Make(c.bufferLines);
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

// Lines posted by a run, as the engine posts them, reach a covered window
// too through the board's own display steps, though only a window in view
// hurries them; both end in order with every line counted.
TEST_F(CoveredWindow, PostedLinesReachCoveredAndShownWindowsAlike)
{
    constexpr int kLines = 40;
    std::thread engine([&] {
        for (int i = 0; i < kLines; ++i) {
            const TRunEvent line = Line(QStringLiteral("reply %1").arg(i), 3);
            coveredSink->Post(line);
            shownSink->Post(line);
        }
    });
    engine.join();
    for (const TForm3* window :
         {static_cast<const TForm3*>(covered), static_cast<const TForm3*>(shown.get())})
        QTRY_COMPARE_WITH_TIMEOUT(window->Run()->Sent, int64_t(kLines), 10000);
    Uncover();
    QTRY_VERIFY(!Output(covered).isEmpty() &&
                Output(covered).constFirst().contains(QLatin1String("- reply 0")));
    EXPECT_EQ(Output(covered), Output(shown.get()));
    EXPECT_EQ(Statistics(covered), Statistics(shown.get()));
}

// Whatever reads the output reads every line, covered or not; so does the
// alert, with the figures of the window's grid row.
TEST_F(CoveredWindow, ReadersSeeEveryLine)
{
    for (int i = 0; i < 4; ++i)
        Step(Line(QStringLiteral("reply %1").arg(i), 3), 1600);

    const TRunState& state = *covered->Run();
    const QStringList lines = state.LatestLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines.constLast().endsWith(QLatin1String("- reply 3")));
    EXPECT_EQ(state.FigureTexts(),
              QStringList({"Longest Trip: 3 ms", "Shortest Trip: 3 ms", "Average Trip: 3 ms",
                           "Packets Lost: 0 of 4", "Last Trip: 3 ms", "Trend: ===="}));
    EXPECT_TRUE(covered->Output().Waiting());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("output.txt"));
    const TSaveFileChooser previous = SetSaveFileChooser([&](QWidget*) { return path; });
    covered->Save1Click();
    SetSaveFileChooser(previous);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(file.readAll()).trimmed().endsWith(QLatin1String("- reply 3")));
    // What the alert quoted is what the window shows.
    EXPECT_EQ(covered->TasliMemo1->toPlainText().trimmed().split(QLatin1Char('\n')), lines);

    covered->SelectAll1Click();
    covered->Copy1Click();
    EXPECT_TRUE(QApplication::clipboard()->text().trimmed().endsWith(QLatin1String("- reply 3")));
}

} // namespace
