// The monitor grid: its model's rows and their texts, layout, headings, the
// cell drawing read back from rendered pixels, row removal and the refused
// close.
#include "GridCells.h"
#include "TestSupport.h"
#include "windows/TfrmGrid.h"
#include "windows/WindowFonts.h"

#include <QApplication>
#include <QImage>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPainter>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <set>

using namespace kelvaro;
using namespace kelvaro::test;

namespace {

enum class TInk { None, Red, Yellow, Green, Other };

// Text is antialiased onto a black cell: judge a pixel by its channels' mix,
// leaving out the faint edge pixels.
TInk InkOf(QRgb pixel)
{
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
    if (qMax(r, qMax(g, b)) < 48)
        return TInk::None;
    if (b > 40)
        return TInk::Other;
    if (r > 40 && g < r / 3)
        return TInk::Red;
    if (r > 40 && g > 40 && qAbs(r - g) < qMax(r, g) / 3)
        return TInk::Yellow;
    if (g > 40 && r < g / 3)
        return TInk::Green;
    return TInk::Other;
}

class MonitorGrid : public ::testing::Test {
protected:
    void SetUp() override { grid = std::make_unique<TfrmGrid>(); }

    TMonitorGridModel& Model() { return *grid->Model(); }
    QString Cell(int column, int row) const { return GridCell(grid.get(), column, row); }

    // Draws one cell of the grid into an image the size of the row.
    QImage DrawCell(int column, int row, TGridDrawState state = {})
    {
        QImage image(800, TfrmGrid::kDefaultRowHeight, QImage::Format_RGB32);
        image.fill(Qt::magenta);
        cellRect = QRect(0, 0, grid->ColWidths(column) - 1, TfrmGrid::kDefaultRowHeight - 1);
        QPainter painter(&image);
        grid->StringGrid1DrawCell(&painter, column, row, cellRect, state);
        return image;
    }

    // Left and right ends of the pixels that differ from the background.
    static std::pair<int, int> InkSpan(const QImage& image, QRgb background, const QRect& within)
    {
        int left = -1, right = -1;
        for (int x = within.left(); x <= within.right(); ++x)
            for (int y = within.top(); y <= within.bottom(); ++y)
                if (image.pixel(x, y) != background) {
                    if (left < 0)
                        left = x;
                    right = x;
                    break;
                }
        return {left, right};
    }

    std::unique_ptr<TfrmGrid> grid;
    QRect cellRect;
};

// Figures that tell the row they were written for from every other row.
TGridFigures FiguresOf(int n)
{
    static const char* const trends[] = {"=", "==-", "!", "=-!=", "----------"};
    return {n + 3, n % 7, n + 1, 1000 + n, 2 * n + 5, n + 4, QString::fromLatin1(trends[n % 5])};
}

// The texts a row shows for FiguresOf(n), from column 1 on.
QStringList TextsOf(int n)
{
    const TGridFigures f = FiguresOf(n);
    return {QStringLiteral("%1 ms").arg(f.longest),
            QStringLiteral("%1 ms").arg(f.shortest),
            QStringLiteral("%1 ms").arg(f.average),
            QStringLiteral("%1 of %2").arg(f.sent - f.received).arg(f.sent),
            QStringLiteral("%1 ms").arg(f.lastTrip),
            f.trend};
}

TEST_F(MonitorGrid, StartsWithHeadingsAndOneBlankRow)
{
    EXPECT_EQ(grid->windowTitle(), QStringLiteral("Monitor Grid"));
    EXPECT_EQ(grid->RowCount(), 2);
    EXPECT_EQ(grid->StringGrid1->model()->columnCount(), 7);
    const QStringList headings{"",          "Longest Trip", "Shortest Trip", "Average Trip", "Packets Lost",
                               "Last Trip", "Trend"};
    for (int column = 0; column < colCount; ++column) {
        EXPECT_EQ(Cell(column, 0), headings[column]);
        EXPECT_TRUE(Cell(column, 1).isEmpty());
        EXPECT_EQ(grid->ColWidths(column), 64);
    }
    EXPECT_EQ(grid->RowHeights(0), 24);
    EXPECT_EQ(grid->RowHeights(1), 24);
    Model().AddRow(1, QStringLiteral("192.0.2.1"));
    Model().AddRow(2, QStringLiteral("192.0.2.2"));
    EXPECT_EQ(grid->RowCount(), 4);
    EXPECT_EQ(grid->RowHeights(3), 24);
    EXPECT_EQ(grid->StringGrid1->editTriggers(), QAbstractItemView::NoEditTriggers);
}

TEST_F(MonitorGrid, RowsStandInTheOrderAddedWithTheBlankRowLast)
{
    const quint64 keys[] = {7, 3, 11};
    for (const quint64 key : keys)
        EXPECT_TRUE(Model().AddRow(key, QStringLiteral("192.0.2.%1").arg(key)));
    // No row for "no row", and a key keeps the row it has.
    EXPECT_FALSE(Model().AddRow(0, QStringLiteral("192.0.2.99")));
    EXPECT_FALSE(Model().AddRow(3, QStringLiteral("192.0.2.99")));
    // A key without a row changes nothing.
    Model().SetFigures(99, FiguresOf(1));
    Model().SetFigures(0, FiguresOf(1));

    ASSERT_EQ(grid->RowCount(), 5);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(GridRowOf(grid.get(), keys[i]), i + 1);
        EXPECT_EQ(Cell(colAddress, i + 1), QStringLiteral("192.0.2.%1").arg(keys[i]));
        // Before the first echo only the address shows.
        for (int column = colLongestTrip; column < colCount; ++column)
            EXPECT_TRUE(Cell(column, i + 1).isEmpty()) << i << "," << column;
    }
    for (int column = 0; column < colCount; ++column)
        EXPECT_TRUE(Cell(column, 4).isEmpty());
    EXPECT_EQ(GridRowOf(grid.get(), 99), 0);
}

TEST_F(MonitorGrid, FiguresShowAsTheGridWritesThem)
{
    Model().AddRow(5, QStringLiteral("192.0.2.5"));
    Model().SetFigures(5, {200, 20, 36, 3000, 13, 11, QStringLiteral("=======!-!")});
    const QStringList expected{"200 ms", "20 ms", "36 ms", "2 of 13", "3000 ms", "=======!-!"};
    for (int column = colLongestTrip; column < colCount; ++column)
        EXPECT_EQ(Cell(column, 1), expected[column - 1]) << column;
    // Figures of 64 bits stay whole.
    Model().SetFigures(5, {0, 0, 0, 0, 123456789012, 0, {}});
    EXPECT_EQ(Cell(colPacketsLost, 1), QStringLiteral("123456789012 of 123456789012"));
}

// An echo's new figures tell the views of its one row, nothing more.
TEST_F(MonitorGrid, NewFiguresChangeOneRow)
{
    for (quint64 key = 1; key <= 3; ++key)
        Model().AddRow(key, QStringLiteral("192.0.2.%1").arg(key));
    QSignalSpy changed(&Model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&Model(), &QAbstractItemModel::modelReset);
    QSignalSpy layout(&Model(), &QAbstractItemModel::layoutChanged);
    Model().SetFigures(2, FiguresOf(2));
    ASSERT_EQ(changed.size(), 1);
    const auto topLeft = changed[0][0].value<QModelIndex>();
    const auto bottomRight = changed[0][1].value<QModelIndex>();
    EXPECT_EQ(topLeft.row(), 1);
    EXPECT_EQ(bottomRight.row(), 1);
    EXPECT_EQ(topLeft.column(), colLongestTrip);
    EXPECT_EQ(bottomRight.column(), colTrend);
    EXPECT_EQ(reset.size(), 0);
    EXPECT_EQ(layout.size(), 0);
}

// Row numbers are no longer one byte: hundreds and a thousand monitors each
// keep their own row, also as rows in between go.
TEST_F(MonitorGrid, HundredsOfRowsEachKeepTheirOwnFigures)
{
    for (const int rows : {300, 1000}) {
        SCOPED_TRACE(rows);
        grid = std::make_unique<TfrmGrid>();
        // Keys unlike row numbers, so a row found by number instead of key shows.
        const auto keyOf = [](int n) { return quint64(n) * 7919 + 13; };
        for (int n = 0; n < rows; ++n)
            ASSERT_TRUE(Model().AddRow(keyOf(n), QStringLiteral("host-%1").arg(n)));
        for (int n = rows - 1; n >= 0; --n)
            Model().SetFigures(keyOf(n), FiguresOf(n));
        // The first, one in the middle, the last and one just past a byte's reach.
        for (const int gone : {0, rows / 2, rows - 1, 256})
            Model().RemoveRow(keyOf(gone));
        ASSERT_EQ(grid->RowCount(), rows - 4 + 2);

        int row = 1;
        for (int n = 0; n < rows; ++n) {
            if (n == 0 || n == rows / 2 || n == rows - 1 || n == 256) {
                EXPECT_EQ(GridRowOf(grid.get(), keyOf(n)), 0) << n;
                continue;
            }
            ASSERT_EQ(GridRowOf(grid.get(), keyOf(n)), row) << n;
            EXPECT_EQ(Cell(colAddress, row), QStringLiteral("host-%1").arg(n));
            const QStringList texts = TextsOf(n);
            for (int column = colLongestTrip; column < colCount; ++column)
                ASSERT_EQ(Cell(column, row), texts[column - 1]) << "monitor " << n << " column " << column;
            ++row;
        }
        for (int column = 0; column < colCount; ++column)
            EXPECT_TRUE(Cell(column, row).isEmpty());

        // Figures written after the removals reach the key's row.
        Model().SetFigures(keyOf(rows - 2), FiguresOf(0));
        EXPECT_EQ(Cell(colTrend, grid->RowCount() - 2), TextsOf(0).last());
        EXPECT_EQ(Cell(colAddress, grid->RowCount() - 2), QStringLiteral("host-%1").arg(rows - 2));
    }
}

TEST_F(MonitorGrid, RemovingARowMovesLaterRowsUpWithTheirFigures)
{
    for (int key = 1; key <= 3; ++key) {
        Model().AddRow(key, QStringLiteral("192.0.2.%1").arg(key));
        Model().SetFigures(key, FiguresOf(key));
    }
    Model().RemoveRow(2);
    EXPECT_EQ(grid->RowCount(), 4);
    for (const auto& [row, key] : {std::pair{1, 1}, std::pair{2, 3}}) {
        EXPECT_EQ(Cell(colAddress, row), QStringLiteral("192.0.2.%1").arg(key));
        for (int column = colLongestTrip; column < colCount; ++column)
            EXPECT_EQ(Cell(column, row), TextsOf(key)[column - 1]) << row << "," << column;
    }
    for (int column = 0; column < colCount; ++column)
        EXPECT_TRUE(Cell(column, 3).isEmpty());
    // Moved rows keep the fixed address column.
    EXPECT_FALSE(Model().flags(Model().index(1, colAddress)).testFlag(Qt::ItemIsSelectable));

    for (const quint64 key : {2, 0, 99}) {
        Model().RemoveRow(key);
        EXPECT_EQ(grid->RowCount(), 4) << key;
    }
    EXPECT_EQ(Cell(colTrend, 0), QStringLiteral("Trend"));

    // The last monitor gone: the heading row and one blank row.
    Model().RemoveRow(1);
    Model().RemoveRow(3);
    EXPECT_EQ(grid->RowCount(), 2);
    for (int column = 0; column < colCount; ++column)
        EXPECT_TRUE(Cell(column, 1).isEmpty());
}

TEST_F(MonitorGrid, AddressColumnTakesNoPartInASelection)
{
    Model().AddRow(1, QStringLiteral("192.0.2.1"));
    grid->StringGrid1->selectAll();
    for (const QModelIndex& index : grid->StringGrid1->selectionModel()->selectedIndexes())
        EXPECT_NE(index.column(), colAddress);
    EXPECT_EQ(grid->StringGrid1->selectionModel()->selectedIndexes().size(), 2 * (colCount - 1));
}

TEST_F(MonitorGrid, ColumnsWidenToTheirWidestTextAndNeverNarrow)
{
    const QFontMetrics tahoma(grid->StringGrid1->font());
    const QFontMetrics courier(CourierNew(15));
    const int tw = tahoma.horizontalAdvance(QLatin1Char('W'));
    const int cw = courier.horizontalAdvance(QLatin1Char('W'));

    // A heading measures in the grid's font.
    DrawCell(colShortestTrip, 0, {true, false, false});
    const int heading = tahoma.horizontalAdvance(QStringLiteral("Shortest Trip"));
    const int expectedHeading = 64 > tw + heading ? 64 : heading + 3 * tw;
    EXPECT_EQ(grid->ColWidths(colShortestTrip), expectedHeading);

    // A long address widens the fixed column 0, measured in the grid's font.
    Model().AddRow(1, QStringLiteral("a-rather-long-host-name.example.org"));
    DrawCell(colAddress, 1, {true, false, false});
    EXPECT_EQ(grid->ColWidths(colAddress),
              tahoma.horizontalAdvance(QStringLiteral("a-rather-long-host-name.example.org")) + 3 * tw);

    // Data cells measure in Courier New (or the fixed font standing in for it).
    Model().SetFigures(1, {.lastTrip = 40, .sent = 123456789012});
    const QString wide = QStringLiteral("123456789012 of 123456789012");
    ASSERT_EQ(Cell(colPacketsLost, 1), wide);
    DrawCell(colPacketsLost, 1);
    const int widened = courier.horizontalAdvance(wide) + 3 * cw;
    EXPECT_EQ(grid->ColWidths(colPacketsLost), widened);
    Model().SetFigures(1, {.lastTrip = 40, .sent = 1, .received = 1});
    DrawCell(colPacketsLost, 1);
    EXPECT_EQ(grid->ColWidths(colPacketsLost), widened);

    // A width that exactly equals text plus one "W" is still too narrow.
    ASSERT_EQ(Cell(colLastTrip, 1), QStringLiteral("40 ms"));
    const int w = courier.horizontalAdvance(QStringLiteral("40 ms"));
    grid->SetColWidths(colLastTrip, w + cw);
    DrawCell(colLastTrip, 1);
    EXPECT_EQ(grid->ColWidths(colLastTrip), w + 3 * cw);
}

// An IPv6 address widens its column only so far, is elided in the middle
// beyond that, and shows whole in the cell's tooltip.
TEST_F(MonitorGrid, LongIpv6AddressIsElidedInTheMiddleWithItsTextInTheTooltip)
{
    const QFontMetrics tahoma(grid->StringGrid1->font());
    const QString full = QStringLiteral("2001:db8:1234:5678:9abc:def0:1234:5678");
    Model().AddRow(1, full);
    Model().AddRow(2, QStringLiteral("2001:db8::1"));
    Model().AddRow(3, QStringLiteral("target.kelvaro.test"));
    const auto toolTip = [&](int row) {
        return Model().data(Model().index(row - 1, colAddress), Qt::ToolTipRole).toString();
    };
    EXPECT_EQ(toolTip(1), full);
    DrawCell(colAddress, 1, {true, false, false});
    const int widened = grid->ColWidths(colAddress);
    EXPECT_GT(widened, 64);
    EXPECT_LT(widened, tahoma.horizontalAdvance(full));
    DrawCell(colAddress, 1, {true, false, false});
    EXPECT_EQ(grid->ColWidths(colAddress), widened);

    // A short one and a name are shown as they are, without a tooltip.
    EXPECT_EQ(toolTip(2), QStringLiteral("2001:db8::1"));
    EXPECT_TRUE(toolTip(3).isEmpty());
}

TEST_F(MonitorGrid, TrendMarksAreRedYellowGreenFromOneWIn)
{
    Model().AddRow(1, QStringLiteral("192.0.2.1"));
    Model().SetFigures(1, {.trend = QStringLiteral("==-!")});
    const QImage image = DrawCell(colTrend, 1);
    const QFontMetrics courier(CourierNew(15));
    const int W = courier.horizontalAdvance(QLatin1Char('W'));
    const TInk expected[] = {TInk::Green, TInk::Green, TInk::Yellow, TInk::Red};
    int x = cellRect.left() + W;
    for (int i = 0; i < 4; ++i) {
        const int advance = courier.horizontalAdvance(QStringLiteral("==-!").at(i));
        bool found = false;
        for (int px = x; px < x + advance; ++px)
            for (int y = cellRect.top(); y <= cellRect.bottom(); ++y) {
                const TInk ink = InkOf(image.pixel(px, y));
                if (ink == TInk::None)
                    continue;
                EXPECT_EQ(ink, expected[i]) << "mark " << i << " at " << px << "," << y;
                found = found || ink == expected[i];
            }
        EXPECT_TRUE(found) << "mark " << i;
        x += advance;
    }
    // Nothing in the one-"W" margin.
    for (int px = cellRect.left(); px < cellRect.left() + W - 1; ++px)
        for (int y = cellRect.top(); y <= cellRect.bottom(); ++y)
            EXPECT_EQ(InkOf(image.pixel(px, y)), TInk::None) << px << "," << y;
}

TEST_F(MonitorGrid, DataCellsStandRightAlignedWithTwoWMargin)
{
    struct {
        const char* name;
        TGridDrawState state;
        QColor background;
    } const cases[] = {
        {"plain", {}, Qt::black},
        {"selected without focus",
         {false, true, false},
         grid->StringGrid1->palette().color(QPalette::Highlight)},
        {"selected with focus", {false, true, true}, Qt::black},
    };
    const QFontMetrics courier(CourierNew(15));
    const int W = courier.horizontalAdvance(QLatin1Char('W'));
    const QString text = QStringLiteral("7 ms");
    const int w = courier.horizontalAdvance(text);
    Model().AddRow(1, QStringLiteral("192.0.2.1"));
    Model().SetFigures(1, {.longest = 7});
    ASSERT_EQ(Cell(colLongestTrip, 1), text);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = DrawCell(colLongestTrip, 1, c.state);
        const QRgb background = c.background.rgb();
        EXPECT_EQ(image.pixel(cellRect.left() + 3, cellRect.center().y()), background);
        // The default text at the left edge has been wiped.
        const auto [left, right] = InkSpan(image, background, cellRect.adjusted(2, 2, -2, -2));
        const int textRight = cellRect.left() + grid->ColWidths(colLongestTrip) - 2 * W;
        ASSERT_GE(left, 0);
        EXPECT_GE(left, textRight - w - 1);
        EXPECT_LE(right, textRight);
        EXPECT_GT(right, textRight - W);
    }
}

TEST_F(MonitorGrid, SelectedDataCellShowsHighlightTextColour)
{
    Model().AddRow(1, QStringLiteral("192.0.2.1"));
    Model().SetFigures(1, {.average = 888});
    const QPalette palette = grid->StringGrid1->palette();
    const QImage image = DrawCell(colAverageTrip, 1, {false, true, false});
    const QColor text = palette.color(QPalette::HighlightedText);
    // The fullest ink pixel is the text colour itself.
    int best = 1 << 30;
    for (int x = 0; x < cellRect.width(); ++x)
        for (int y = 0; y < cellRect.height(); ++y) {
            const QColor c = QColor::fromRgb(image.pixel(x, y));
            const int d =
                qAbs(c.red() - text.red()) + qAbs(c.green() - text.green()) + qAbs(c.blue() - text.blue());
            best = qMin(best, d);
        }
    EXPECT_LT(best, 40);
}

TEST_F(MonitorGrid, FixedCellsAreSkyBlue)
{
    Model().AddRow(1, QStringLiteral("192.0.2.1"));
    for (const auto& [column, row] : {std::pair{colAddress, 1}, std::pair{colTrend, 0}}) {
        const QImage image = DrawCell(column, row, {true, false, false});
        EXPECT_EQ(image.pixel(cellRect.right() - 1, cellRect.bottom() - 1), QColor(0xA6, 0xCA, 0xF0).rgb());
    }
}

// The view as it stands on screen: headings, addresses and marks in the
// colours the drawing rules give, in the rows of their keys.
TEST(MonitorGridWindow, ShownGridDrawsHeadingsAndMarks)
{
    QMdiArea workspace;
    workspace.resize(1200, 600);
    workspace.show();
    TfrmGrid* shown = TfrmGrid::CreateIn(&workspace);
    shown->SubWindow()->resize(1100, 300);
    TMonitorGridModel& model = *shown->Model();
    model.AddRow(1, QStringLiteral("192.0.2.1"));
    model.AddRow(2, QStringLiteral("192.0.2.2"));
    model.SetFigures(1, {.trend = QStringLiteral("!!!")});
    model.SetFigures(2, {.trend = QStringLiteral("---")});
    // The first drawing widens the columns; the second shows them settled.
    shown->StringGrid1->grab();
    QApplication::processEvents();
    const QImage image = shown->StringGrid1->grab().toImage();
    // The heading row is sky blue; the trend cell of row 1 holds red marks,
    // row 2's yellow ones.
    EXPECT_EQ(image.pixel(5, 20), QColor(0xA6, 0xCA, 0xF0).rgb());
    const int trendLeft = shown->StringGrid1->columnViewportPosition(colTrend);
    const int frame = shown->StringGrid1->frameWidth();
    const auto inks = [&](int row) {
        std::set<TInk> found;
        for (int x = trendLeft; x < trendLeft + shown->ColWidths(colTrend); ++x)
            for (int y = 24 * row; y < 24 * (row + 1); ++y)
                found.insert(InkOf(image.pixel(x + frame, y + frame)));
        found.erase(TInk::None);
        return found;
    };
    EXPECT_EQ(inks(1), std::set<TInk>{TInk::Red});
    EXPECT_EQ(inks(2), std::set<TInk>{TInk::Yellow});
}

// Under other windows the grid keeps only its model: new figures repaint
// nothing, and once in view it shows the newest.
TEST(MonitorGridWindow, CoveredGridDrawsNothingUntilInView)
{
    QMdiArea workspace;
    workspace.resize(800, 600);
    workspace.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&workspace));
    TfrmGrid* grid = TfrmGrid::CreateIn(&workspace);
    TMonitorGridModel& model = *grid->Model();
    for (quint64 key = 1; key <= 3; ++key)
        model.AddRow(key, QStringLiteral("192.0.2.%1").arg(key));
    QMdiSubWindow* cover = workspace.addSubWindow(new QWidget);
    cover->setGeometry(grid->SubWindow()->geometry().adjusted(-5, -5, 5, 5));
    cover->show();
    cover->raise();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !grid->InView(); }, 5000));

    TPaintCounter paints;
    grid->StringGrid1->viewport()->installEventFilter(&paints);
    for (int n = 0; n < 50; ++n)
        model.SetFigures(n % 3 + 1, FiguresOf(n));
    for (int pass = 0; pass < 3; ++pass)
        QApplication::processEvents();
    EXPECT_EQ(paints.count, 0) << "a covered grid repaints for figures nobody sees";
    EXPECT_EQ(GridCell(grid, colTrend, 3), TextsOf(47).last());

    cover->hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return paints.count > 0; }, 5000));
    EXPECT_TRUE(grid->InView());
}

TEST(MonitorGridWindow, StandsTopLeftAndRefusesToClose)
{
    QMdiArea workspace;
    workspace.resize(800, 600);
    workspace.show();
    TfrmGrid* grid = TfrmGrid::CreateIn(&workspace);
    QMdiSubWindow* sub = grid->SubWindow();
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->geometry(), QRect(0, 0, 472, 240));
    EXPECT_TRUE(sub->isVisible());
    EXPECT_FALSE(sub->close());
    QApplication::processEvents();
    EXPECT_TRUE(sub->isVisible());
    EXPECT_EQ(workspace.subWindowList().size(), 1);
}

} // namespace
