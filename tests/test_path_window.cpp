// The path window without a run: events played into it as the run would
// post them. Its table, the trip graph, the route-change line, Reset and
// saving the table.
#include "BoardFixture.h"
#include "TestSupport.h"
#include "platform/widgets/ColorBox.h"
#include "platform/widgets/Help.h"
#include "windows/PathTripGraph.h"
#include "windows/TForm3.h"
#include "windows/TfrmPath.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <map>
#include <set>

#include "PathEvents.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

using namespace kelvaro::test;

using test::PathAnswer;
using test::PathSilence;

class PathWindow : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetSaveFileChooser({});
        SetPathColumnWidths({});
        SetPathGraphSetting(std::nullopt);
    }

    QString Cell(int row, int column) const
    {
        return window->Model->data(window->Model->index(row, column)).toString();
    }
    // Two hops: the first answers three times of four, the second, the
    // destination, always.
    void PlayRoute()
    {
        for (uint32_t trip : {80u, 120u, 100u}) {
            window->Apply(PathAnswer(1, "192.0.2.1", trip));
            window->Apply(PathAnswer(2, "203.0.113.10", trip + 12'000, true));
        }
        window->Apply(PathSilence(1));
        window->Apply(PathAnswer(2, "203.0.113.10", 12'100, true));
    }

    TOptionsStore options;
    TTestBoard board{options};
    std::unique_ptr<TfrmPath> window = std::make_unique<TfrmPath>(board.board);
};

TEST_F(PathWindow, OneRowPerHopWithItsFiguresAndTheDestinationMarked)
{
    PlayRoute();
    ASSERT_EQ(window->Model->rowCount(), 2);
    // The rows as the table shows them, column by column.
    const QStringList rows[] = {
        {"1", "192.0.2.1", "25.0", "4", "3", "0.10", "0.08", "0.10", "0.12", "0.02"},
        {"2 >", "203.0.113.10", "0.0", "4", "4", "12.1", "12.1", "12.1", "12.1", "0.02"}};
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < TPathModel::colGraph; ++column)
            EXPECT_EQ(Cell(row, column), rows[row][column])
                << "row " << row << ", " << TPathModel::Heading(column).toStdString();
    EXPECT_TRUE(window->Model->data(window->Model->index(1, 0), Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(window->Model->data(window->Model->index(0, 0), Qt::FontRole).isValid());
}

TEST_F(PathWindow, AHopThatNeverAnswersShowsAsSuchInTheErrorColour)
{
    window->ApplyDisplayOptions();
    window->Apply(PathSilence(3, true));
    window->Apply(PathAnswer(1, "192.0.2.1", 100));
    EXPECT_EQ(Cell(1, TPathModel::colHost), "(no answer)");
    EXPECT_EQ(Cell(1, TPathModel::colLoss), "100.0");
    EXPECT_EQ(Cell(1, TPathModel::colLast), "");
    const TOptions o = options.Value();
    EXPECT_EQ(window->Model->data(window->Model->index(1, 0), Qt::ForegroundRole).value<QColor>(),
              TColorBox::ColorAt(o.ErrorColor));
    EXPECT_EQ(window->Model->data(window->Model->index(0, 0), Qt::ForegroundRole).value<QColor>(),
              TColorBox::ColorAt(o.ForeColor));
}

TEST_F(PathWindow, ARouteChangeShowsBothAddressesAndWritesATimestampedLine)
{
    PlayRoute();
    EXPECT_TRUE(window->RouteLog->toPlainText().isEmpty());
    window->Apply(PathAnswer(1, "192.0.2.9", 90));
    EXPECT_EQ(Cell(0, TPathModel::colHost), "192.0.2.9 (was 192.0.2.1)");
    const QStringList lines = window->RouteLog->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"
                                          R"(Hop 1 now answers from 192\.0\.2\.9 \(was 192\.0\.2\.1\)\.$)"))
            .match(lines[0])
            .hasMatch())
        << lines[0].toStdString();
    window->Apply(PathAnswer(1, "192.0.2.9", 90));
    EXPECT_EQ(window->RouteLog->toPlainText().split('\n').size(), 1) << "one line per change";
}

TEST_F(PathWindow, ResetZeroesTheFiguresAndKeepsTheRows)
{
    PlayRoute();
    QTest::mouseClick(window->ResetButton, Qt::LeftButton);
    ASSERT_EQ(window->Model->rowCount(), 2);
    EXPECT_EQ(Cell(0, TPathModel::colHost), "192.0.2.1");
    EXPECT_EQ(Cell(0, TPathModel::colSent), "0");
    EXPECT_EQ(Cell(0, TPathModel::colLoss), "0.0");
    EXPECT_EQ(Cell(0, TPathModel::colWorst), "");
    window->Apply(PathAnswer(1, "192.0.2.1", 500));
    EXPECT_EQ(Cell(0, TPathModel::colBest), "0.50");
}

// The cells a batch of changes told the view of, as (row, column).
std::set<std::pair<int, int>> ToldCells(const QSignalSpy& changes)
{
    std::set<std::pair<int, int>> cells;
    for (const QList<QVariant>& change : changes) {
        const QModelIndex topLeft = change[0].value<QModelIndex>();
        const QModelIndex bottomRight = change[1].value<QModelIndex>();
        for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
            for (int column = topLeft.column(); column <= bottomRight.column(); ++column)
                cells.emplace(row, column);
    }
    return cells;
}

// A cycle's answers change the table once: the view is told of the cells
// they changed together a moment after the first, so it repaints them in one
// pass; the figures count every answer at once, once.
TEST_F(PathWindow, ACyclesAnswersReachTheTableTogetherAndOnlyWhereTheyChangedIt)
{
    window->ApplyDisplayOptions();
    const QString hosts[] = {"192.0.2.1", "192.0.2.2", "203.0.113.10"};
    for (int hop = 1; hop <= 3; ++hop)
        window->Apply(PathAnswer(hop, hosts[hop - 1], 100, hop == 3));
    ASSERT_EQ(window->Model->rowCount(), 3);
    // What a cell shows: its text and its colour.
    const auto looks = [&](int row, int column) {
        const QModelIndex cell = window->Model->index(row, column);
        return std::pair(cell.data().toString(), cell.data(Qt::ForegroundRole).value<QColor>().name());
    };
    struct TCase {
        const char* name;
        QString hop2; // the second hop's address this cycle
    };
    const TCase cases[] = {{"the same route", hosts[1]}, {"hop 2 answers from elsewhere", "192.0.2.22"}};
    int sent = 1;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::pair<int, int>, std::pair<QString, QString>> before;
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < TPathModel::colGraph; ++column)
                before[{row, column}] = looks(row, column);
        QSignalSpy changes(window->Model, &QAbstractItemModel::dataChanged);
        window->Apply(PathAnswer(3, hosts[2], 200 + 100 * sent, true));
        window->Apply(PathSilence(1));
        window->Apply(PathAnswer(2, c.hop2, 150));
        ++sent;
        EXPECT_EQ(changes.size(), 0) << "not told at each answer";
        EXPECT_EQ(Cell(0, TPathModel::colSent), QString::number(sent)) << "counted as it came";
        EXPECT_EQ(Cell(2, TPathModel::colLast), TripText(200 + 100 * (sent - 1)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !changes.isEmpty(); }));
        // Every cell whose text or colour changed, and each row's graph,
        // which has one echo more; none other.
        std::set<std::pair<int, int>> expected;
        for (int row = 0; row < 3; ++row) {
            expected.emplace(row, TPathModel::colGraph);
            for (int column = 0; column < TPathModel::colGraph; ++column)
                if (looks(row, column) != before[{row, column}])
                    expected.emplace(row, column);
        }
        EXPECT_EQ(ToldCells(changes), expected);
        // The changes came together: nothing more follows.
        const qsizetype told = changes.size();
        QTest::qWait(2 * TPathModel::kShowDelayMs);
        EXPECT_EQ(changes.size(), told);
        for (int row = 0; row < 3; ++row)
            EXPECT_EQ(Cell(row, TPathModel::colSent), QString::number(sent))
                << "row " << row << ": counted once";
    }
    // What the cases above went through, to be sure they tell cells apart.
    QSignalSpy changes(window->Model, &QAbstractItemModel::dataChanged);
    window->Apply(PathAnswer(2, "192.0.2.22", 150));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !changes.isEmpty(); }));
    const std::set<std::pair<int, int>> told = ToldCells(changes);
    EXPECT_FALSE(told.count({1, TPathModel::colHost})) << "the same host";
    EXPECT_FALSE(told.count({1, TPathModel::colBest})) << "the same best trip";
    EXPECT_TRUE(told.count({1, TPathModel::colSent}));
    EXPECT_TRUE(told.count({1, TPathModel::colGraph}));
    // Of hop 2's row, only what an answer like the last one can change.
    const std::set<int> mayChange = {TPathModel::colSent,    TPathModel::colReceived,  TPathModel::colLast,
                                     TPathModel::colAverage, TPathModel::colDeviation, TPathModel::colGraph};
    for (const auto& [row, column] : told) {
        EXPECT_EQ(row, 1) << "the other rows untouched, column " << column;
        EXPECT_TRUE(mayChange.count(column)) << "column " << column;
    }
}

// Answers the run posts together are shown together at once, without the
// delay that gathers answers coming one by one.
TEST_F(PathWindow, AnswersPostedTogetherShowAtOnce)
{
    window->Apply(std::vector<TPathEvent>{PathAnswer(1, "192.0.2.1", 100), PathAnswer(2, "203.0.113.10", 200, true)});
    ASSERT_EQ(window->Model->rowCount(), 2);
    QSignalSpy changes(window->Model, &QAbstractItemModel::dataChanged);
    window->Apply(std::vector<TPathEvent>{PathAnswer(1, "192.0.2.1", 120), PathAnswer(2, "203.0.113.10", 230, true)});
    std::set<int> rows;
    for (const auto& [row, column] : ToldCells(changes))
        rows.insert(row);
    EXPECT_EQ(rows, (std::set<int>{0, 1})) << "told before the event loop runs again";
    EXPECT_EQ(Cell(1, TPathModel::colSent), "2");
}

// A hop's first loss turns its whole row to the error colour, its number and
// host too, though their text stays.
TEST_F(PathWindow, AHopsFirstLossRepaintsItsWholeRowInTheErrorColour)
{
    window->ApplyDisplayOptions();
    ASSERT_NE(window->Model->Display().Error, window->Model->Display().Normal);
    window->Apply(PathAnswer(1, "192.0.2.1", 100));
    window->Apply(PathAnswer(2, "203.0.113.10", 200, true));
    QSignalSpy changes(window->Model, &QAbstractItemModel::dataChanged);
    window->Apply(PathSilence(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !changes.isEmpty(); }));
    std::set<std::pair<int, int>> row;
    for (int column = 0; column < TPathModel::colCount; ++column)
        row.emplace(0, column);
    EXPECT_EQ(ToldCells(changes), row);
    EXPECT_EQ(window->Model->index(0, TPathModel::colHop).data(Qt::ForegroundRole).value<QColor>(),
              window->Model->Display().Error);
}

// A new hop's row shows at once; the rows already there are told with the
// cycle's others, at their own places below it.
TEST_F(PathWindow, ANewHopsRowShowsAtOnceAndTheRowsBelowItAreToldWhereTheyAre)
{
    const QString hosts[] = {"192.0.2.1", "192.0.2.2", "203.0.113.10"};
    for (int hop = 1; hop <= 3; ++hop)
        window->Apply(PathAnswer(hop, hosts[hop - 1], 100, hop == 3));
    QSignalSpy inserted(window->Model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changes(window->Model, &QAbstractItemModel::dataChanged);
    window->Apply(PathAnswer(3, hosts[2], 200));
    window->Apply(PathAnswer(5, "203.0.113.10", 300, true));
    window->Apply(PathAnswer(5, "203.0.113.10", 300, true));
    window->Apply(PathAnswer(4, "192.0.2.4", 250));
    ASSERT_EQ(window->Model->rowCount(), 5);
    EXPECT_EQ(inserted.size(), 2);
    EXPECT_EQ(changes.size(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !changes.isEmpty(); }));
    std::set<int> rows;
    for (const auto& [row, column] : ToldCells(changes))
        rows.insert(row);
    EXPECT_EQ(rows, (std::set<int>{2, 4})) << "hop 3's row and hop 5's, one down";
    EXPECT_EQ(Cell(2, TPathModel::colSent), "2");
    EXPECT_EQ(Cell(4, TPathModel::colSent), "2");
}

// Rows have one height, set with the display font, not fitted at every
// answer: as high as the tallest cell, the destination's bold figures or the
// trip graph.
TEST_F(PathWindow, EveryRowIsAsHighAsItsTallestCell)
{
    window->ApplyDisplayOptions();
    window->resize(900, 300);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    PlayRoute();
    for (int row = 0; row < 2; ++row)
        EXPECT_GE(window->HopGrid->rowHeight(row),
                  static_cast<QAbstractItemView*>(window->HopGrid)->sizeHintForRow(row))
            << "row " << row;
}

// A window closed while answers wait to be shown: every answer was counted
// once, and nothing reaches the gone window afterwards.
TEST_F(PathWindow, ClosingWithAnswersWaitingToShowLosesNone)
{
    PlayRoute();
    const std::vector<THopFigures>& hops = window->Model->Figures().Hops();
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[0].Sent, 4u);
    EXPECT_EQ(hops[0].Received, 3u);
    EXPECT_EQ(hops[1].Sent, 4u);
    EXPECT_EQ(hops[1].Received, 4u);
    window->close();
    window.reset();
    bool later = false;
    QTimer::singleShot(2 * TPathModel::kShowDelayMs, [&later] { later = true; });
    EXPECT_TRUE(QTest::qWaitFor([&later] { return later; }));
}

// F1 anywhere in the window opens the Path page, which the contents link to.
TEST_F(PathWindow, ItsHelpPageIsThePathPageLinkedFromTheContents)
{
    THelpRecorder help;
    ShowHelp(HelpTopicOf(window->HopGrid));
    ShowHelp(HelpTopicOf(window->ResetButton));
    EXPECT_EQ(help.titles, QStringList({"Path", "Path"}));
    EXPECT_TRUE(
        ReadTextFile(QStringLiteral(":/help/100.html")).contains(QStringLiteral("href=\"403.html\"")));
}

// Widths the user set go to every new window; a user's drag is kept for the
// next, the host's column taking the rest. A list from before the graph's
// column gives the graph its designed width, and a hidden graph keeps its own.
TEST_F(PathWindow, ColumnWidthsAreTheStoredOnesAndAUsersResizeIsStored)
{
    const QList<int> stored{41, 0, 52, 43, 44, 65, 66, 67, 68, 69, 130};
    SetPathColumnWidths(stored);
    TfrmPath second(board.board);
    second.ApplyDisplayOptions();
    QHeaderView* header = second.HopGrid->horizontalHeader();
    for (int column = 0; column < TPathModel::colCount; ++column) {
        if (column != TPathModel::colHost) {
            EXPECT_EQ(header->sectionSize(column), stored[column]) << column;
        }
    }
    header->resizeSection(TPathModel::colLoss, 90);
    QList<int> expected = stored;
    expected[TPathModel::colLoss] = 90;
    EXPECT_EQ(PathColumnWidths(), expected);

    second.ShowGraph(false);
    EXPECT_EQ(PathColumnWidths(), expected) << "hiding is no resize";
    header->resizeSection(TPathModel::colSent, 50);
    expected[TPathModel::colSent] = 50;
    EXPECT_EQ(PathColumnWidths(), expected);
    second.ShowGraph(true);
    EXPECT_EQ(header->sectionSize(TPathModel::colGraph), 130);

    const QList<int> beforeTheGraph = stored.mid(0, TPathModel::colGraph);
    SetPathColumnWidths(beforeTheGraph);
    TfrmPath third(board.board);
    third.ApplyDisplayOptions();
    EXPECT_EQ(third.HopGrid->horizontalHeader()->sectionSize(TPathModel::colWorst), 68);
    EXPECT_GE(third.HopGrid->horizontalHeader()->sectionSize(TPathModel::colGraph), TripGraphWidth(30));
}

// Each hop keeps its last hundred echoes for the graph, a lost one as lost;
// Reset forgets them with the figures.
TEST_F(PathWindow, TheTripGraphHoldsTheLastHundredEchoesOfEachHop)
{
    const int played = TTripRing::kCapacity + 50;
    for (int echo = 0; echo < played; ++echo) {
        window->Apply(echo % 10 == 9 ? PathSilence(1) : PathAnswer(1, "192.0.2.1", 1000 + uint32_t(echo)));
        window->Apply(PathAnswer(2, "203.0.113.10", 5000, true));
    }
    const TTripRing& recent = window->Model->Figures().Hops()[0].Recent;
    ASSERT_EQ(recent.Size(), TTripRing::kCapacity);
    for (int i = 0; i < recent.Size(); ++i) {
        const int echo = played - TTripRing::kCapacity + i;
        SCOPED_TRACE(echo);
        EXPECT_EQ(recent.LostAt(i), echo % 10 == 9);
        if (!recent.LostAt(i)) {
            EXPECT_EQ(recent.TripAt(i), 1000 + uint32_t(echo));
        }
    }
    const QModelIndex graph = window->Model->index(0, TPathModel::colGraph);
    EXPECT_EQ(window->Model->data(graph, Qt::ToolTipRole).toString(),
              "Last 100 echoes: highest 1.15 ms, 10 lost");
    EXPECT_EQ(window->Model->data(graph).toString(), "") << "the graph is drawn, not written";

    window->Apply(PathSilence(2, true));
    EXPECT_EQ(window->Model->data(window->Model->index(1, TPathModel::colGraph), Qt::ToolTipRole).toString(),
              "Last 100 echoes: highest 5.00 ms, 1 lost");

    QTest::mouseClick(window->ResetButton, Qt::LeftButton);
    EXPECT_EQ(window->Model->Figures().Hops()[0].Recent.Size(), 0);
    EXPECT_EQ(window->Model->data(graph, Qt::ToolTipRole).toString(), "");
    window->Apply(PathSilence(1));
    EXPECT_EQ(window->Model->data(graph, Qt::ToolTipRole).toString(), "Last 1 echoes: 1 lost");
}

// The menu's Trip Graph hides or shows the graph in every path window at
// once, and in those opened later.
TEST_F(PathWindow, TheTripGraphSettingReachesEveryOpenWindowAndTheNextOnes)
{
    QMdiArea area;
    TfrmPath* first = new TfrmPath(board.board);
    TfrmPath* second = new TfrmPath(board.board);
    area.addSubWindow(first);
    area.addSubWindow(second);
    for (TfrmPath* each : {first, second}) {
        EXPECT_FALSE(each->HopGrid->isColumnHidden(TPathModel::colGraph));
        EXPECT_TRUE(each->Graph1->isChecked());
    }
    EXPECT_TRUE(first->Graph1->isCheckable());
    EXPECT_EQ(first->Graph1->text(), "Trip Graph");

    second->Graph1->trigger();
    EXPECT_EQ(PathGraphSetting(), false);
    for (TfrmPath* each : {first, second}) {
        EXPECT_TRUE(each->HopGrid->isColumnHidden(TPathModel::colGraph));
        EXPECT_FALSE(each->Graph1->isChecked());
    }
    TfrmPath later(board.board);
    EXPECT_TRUE(later.HopGrid->isColumnHidden(TPathModel::colGraph));
    EXPECT_FALSE(later.Graph1->isChecked());

    EXPECT_TRUE(PathColumnWidths().isEmpty()) << "hiding a column sets no widths";

    first->Graph1->trigger();
    EXPECT_EQ(PathGraphSetting(), true);
    for (TfrmPath* each : {first, second})
        EXPECT_FALSE(each->HopGrid->isColumnHidden(TPathModel::colGraph));
    EXPECT_TRUE(later.HopGrid->isColumnHidden(TPathModel::colGraph)) << "a window outside the workspace";
}

// The graph as the table paints it: answered echoes as bars from the bottom
// in the text colour (the slow colour from the slow time on), a lost one as
// a full bar in the error colour, the newest on the right.
TEST_F(PathWindow, TheTripGraphDrawsALostEchoInTheErrorColour)
{
    window->ApplyDisplayOptions();
    window->resize(900, 300);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const TOptions o = options.Value();
    ASSERT_GE(o.SlowTime, 1);
    const uint32_t fast = uint32_t(o.SlowTime) * 250;  // a quarter of the slow time
    const uint32_t slow = uint32_t(o.SlowTime) * 1000; // from the slow time on
    window->Apply(PathAnswer(1, "192.0.2.1", fast));
    window->Apply(PathAnswer(1, "192.0.2.1", slow));
    window->Apply(PathSilence(1));
    window->HopGrid->clearSelection();
    const QRect cell = window->HopGrid->visualRect(window->Model->index(0, TPathModel::colGraph));
    ASSERT_GT(cell.width(), 3 * kTripBarStep);
    const QImage image = window->HopGrid->viewport()->grab().toImage();

    const QColor normal = TColorBox::ColorAt(o.ForeColor);
    const QColor error = TColorBox::ColorAt(o.ErrorColor);
    const QColor slowColor = TColorBox::ColorAt(o.SlowColor);
    const QColor back = TColorBox::ColorAt(o.BackColor);
    ASSERT_TRUE(normal != error && error != slowColor && slowColor != normal && back != error);
    // Bars two pixels wide end three pixels inside the cell's right edge, the
    // newest last, and leave two pixels free above and below.
    const int newest = cell.right() - 3;
    const int bottom = cell.bottom() - 2;
    const int middle = cell.center().y();
    auto at = [&image](int x, int y) { return image.pixelColor(x, y).rgb(); };
    EXPECT_EQ(at(newest, cell.top() + 3), error.rgb()) << "a lost echo's bar reaches the top";
    EXPECT_EQ(at(newest, bottom), error.rgb());
    EXPECT_EQ(at(newest - kTripBarStep, bottom), slowColor.rgb());
    EXPECT_EQ(at(newest - 2 * kTripBarStep, bottom), normal.rgb());
    EXPECT_EQ(at(newest - 2 * kTripBarStep, cell.top() + 3), back.rgb()) << "a short trip is a low bar";
    EXPECT_EQ(at(newest - 3 * kTripBarStep, middle), back.rgb()) << "no bar before the first echo";
    EXPECT_EQ(at(newest - 2, middle), back.rgb()) << "the gap between bars";
    EXPECT_EQ(at(newest + 1, middle), back.rgb()) << "the margin";
}

// The figures are drawn from their glyphs, and a plain cell's panel is left
// to the view's background: a selected row still takes the highlight, the
// others the background with their figures in the text colour.
TEST_F(PathWindow, ASelectedRowTakesTheHighlightAndTheOthersShowTheirFigures)
{
    window->ApplyDisplayOptions();
    window->resize(900, 300);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->Apply(PathAnswer(1, "192.0.2.1", 1'234));
    window->Apply(PathAnswer(2, "203.0.113.10", 5'678, true));
    window->HopGrid->selectRow(0);
    const QImage image = window->HopGrid->viewport()->grab().toImage();
    const QPalette palette = window->HopGrid->palette();
    const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
    const QColor base = palette.color(QPalette::Base);
    const QColor text = window->Model->Display().Normal;
    ASSERT_TRUE(highlight != base && text != base);
    // The colours of a cell's pixels.
    const auto colours = [&image](const QRect& cell) {
        std::set<QRgb> found;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x)
                found.insert(image.pixel(x, y) | 0xff000000u);
        return found;
    };
    for (int column : {int(TPathModel::colSent), int(TPathModel::colLast)}) {
        SCOPED_TRACE(column);
        const QRect selected = window->HopGrid->visualRect(window->Model->index(0, column));
        const QRect plain = window->HopGrid->visualRect(window->Model->index(1, column));
        EXPECT_TRUE(colours(selected).count(highlight.rgb())) << "the highlight";
        const std::set<QRgb> shown = colours(plain);
        EXPECT_TRUE(shown.count(base.rgb())) << "the background";
        EXPECT_FALSE(shown.count(highlight.rgb())) << "no highlight";
        EXPECT_TRUE(shown.count(text.rgb())) << "the figures, in the text colour";
    }
}

struct TSaveCase {
    const char* name;
    const char* fileName;
    std::function<void(const QByteArray&)> check;
};

TEST_F(PathWindow, SavesTheTableAsTextCsvOrJsonByTheFilesEnding)
{
    PlayRoute();
    window->Apply(PathSilence(3, false));
    QTemporaryDir dir;
    const TSaveCase cases[] = {
        {"text", "path",
         [](const QByteArray& bytes) {
             const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
             ASSERT_EQ(lines.size(), 5) << bytes.toStdString(); // heading, three hops, the last line end
             EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Hop  Host"))) << lines[0].toStdString();
             EXPECT_TRUE(lines[1].contains(QStringLiteral("192.0.2.1"))) << lines[1].toStdString();
             EXPECT_TRUE(lines[1].endsWith(QStringLiteral("0.02"))) << lines[1].toStdString();
             EXPECT_TRUE(lines[3].contains(QStringLiteral("(no answer)"))) << lines[3].toStdString();
         }},
        {"csv", "path.csv",
         [](const QByteArray& bytes) {
             const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
             ASSERT_GE(lines.size(), 4);
             EXPECT_EQ(lines[0], "hop,destination,address,name,previous_address,loss_percent,sent,received,"
                                 "last_ms,best_ms,avg_ms,worst_ms,stdev_ms");
             EXPECT_EQ(lines[1], "1,false,192.0.2.1,,,25.0,4,3,0.100,0.080,0.100,0.120,0.020");
             EXPECT_EQ(lines[2], "2,true,203.0.113.10,,,0.0,4,4,12.100,12.080,12.100,12.120,0.016");
             EXPECT_EQ(lines[3], "3,false,,,,100.0,1,0,,,,,");
         }},
        {"json", "path.json",
         [](const QByteArray& bytes) {
             const QJsonArray rows = QJsonDocument::fromJson(bytes).array();
             ASSERT_EQ(rows.size(), 3) << bytes.toStdString();
             const QJsonObject first = rows[0].toObject();
             EXPECT_EQ(first["hop"].toInt(), 1);
             EXPECT_EQ(first["address"].toString(), "192.0.2.1");
             EXPECT_DOUBLE_EQ(first["loss_percent"].toDouble(), 25.0);
             EXPECT_DOUBLE_EQ(first["best_ms"].toDouble(), 0.08);
             EXPECT_TRUE(rows[1].toObject()["destination"].toBool());
             const QJsonObject silent = rows[2].toObject();
             EXPECT_TRUE(silent["address"].isNull());
             EXPECT_TRUE(silent["last_ms"].isNull());
             EXPECT_EQ(silent["sent"].toInt(), 1);
         }},
    };
    for (const TSaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString chosen = dir.filePath(QString::fromLatin1(c.fileName));
        SetSaveFileChooser([&](QWidget*) { return chosen; });
        window->Save1->trigger();
        const QString written = QFileInfo(chosen).suffix().isEmpty() ? chosen + ".txt" : chosen;
        QFile file(written);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << written.toStdString();
        c.check(file.readAll());
    }
}

} // namespace
} // namespace kelvaro
