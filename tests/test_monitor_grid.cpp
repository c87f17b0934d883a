// The monitor grid: layout, headings, rows, the cell drawing read back from
// rendered pixels, row deletion and the refused close.
#include "TestSupport.h"
#include "windows/TfrmGrid.h"
#include "windows/WindowFonts.h"

#include <QApplication>
#include <QImage>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPainter>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

using namespace kelvaro;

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

TEST_F(MonitorGrid, StartsWithHeadingsAndOneBlankRow)
{
    EXPECT_EQ(grid->windowTitle(), QStringLiteral("Monitor Grid"));
    EXPECT_EQ(grid->RowCount(), 2);
    EXPECT_EQ(grid->StringGrid1->columnCount(), 7);
    const QStringList headings{"",          "Longest Trip", "Shortest Trip", "Average Trip", "Packets Lost",
                               "Last Trip", "Trend"};
    for (int column = 0; column < colCount; ++column) {
        EXPECT_EQ(grid->Cells(column, 0), headings[column]);
        EXPECT_TRUE(grid->Cells(column, 1).isEmpty());
        EXPECT_EQ(grid->ColWidths(column), 64);
    }
    EXPECT_EQ(grid->RowHeights(0), 24);
    EXPECT_EQ(grid->RowHeights(1), 24);
    grid->SetRowCount(4);
    EXPECT_EQ(grid->RowHeights(3), 24);
    EXPECT_EQ(grid->StringGrid1->editTriggers(), QAbstractItemView::NoEditTriggers);
}

TEST_F(MonitorGrid, AddressColumnTakesNoPartInASelection)
{
    grid->SetRowCount(3);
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
    grid->SetCells(colAddress, 1, QStringLiteral("a-rather-long-host-name.example.org"));
    DrawCell(colAddress, 1, {true, false, false});
    EXPECT_EQ(grid->ColWidths(colAddress),
              tahoma.horizontalAdvance(QStringLiteral("a-rather-long-host-name.example.org")) + 3 * tw);

    // Data cells measure in Courier New (or the fixed font standing in for it).
    const QString wide = QStringLiteral("123456789012 of 123456789012");
    grid->SetCells(colPacketsLost, 1, wide);
    DrawCell(colPacketsLost, 1);
    const int widened = courier.horizontalAdvance(wide) + 3 * cw;
    EXPECT_EQ(grid->ColWidths(colPacketsLost), widened);
    grid->SetCells(colPacketsLost, 1, QStringLiteral("0 of 1"));
    DrawCell(colPacketsLost, 1);
    EXPECT_EQ(grid->ColWidths(colPacketsLost), widened);

    // A width that exactly equals text plus one "W" is still too narrow.
    grid->SetCells(colLastTrip, 1, QStringLiteral("40 ms"));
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
    grid->SetCells(colAddress, 1, full);
    EXPECT_EQ(grid->StringGrid1->item(0, colAddress)->toolTip(), full);
    DrawCell(colAddress, 1, {true, false, false});
    const int widened = grid->ColWidths(colAddress);
    EXPECT_GT(widened, 64);
    EXPECT_LT(widened, tahoma.horizontalAdvance(full));
    DrawCell(colAddress, 1, {true, false, false});
    EXPECT_EQ(grid->ColWidths(colAddress), widened);

    // A short one and a name are shown as they are, without a tooltip.
    grid->SetCells(colAddress, 1, QStringLiteral("2001:db8::1"));
    EXPECT_EQ(grid->StringGrid1->item(0, colAddress)->toolTip(), QStringLiteral("2001:db8::1"));
    grid->SetCells(colAddress, 1, QStringLiteral("target.kelvaro.test"));
    EXPECT_TRUE(grid->StringGrid1->item(0, colAddress)->toolTip().isEmpty());
}

TEST_F(MonitorGrid, TrendMarksAreRedYellowGreenFromOneWIn)
{
    grid->SetCells(colTrend, 1, QStringLiteral("==-!"));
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
    grid->SetCells(colLongestTrip, 1, text);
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
    grid->SetCells(colAverageTrip, 1, QStringLiteral("888 ms"));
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
    grid->SetCells(colAddress, 1, QStringLiteral("192.0.2.1"));
    for (const auto& [column, row] : {std::pair{colAddress, 1}, std::pair{colTrend, 0}}) {
        const QImage image = DrawCell(column, row, {true, false, false});
        EXPECT_EQ(image.pixel(cellRect.right() - 1, cellRect.bottom() - 1), QColor(0xA6, 0xCA, 0xF0).rgb());
    }
}

TEST(MonitorGridWindow, ShownGridDrawsHeadingsAndMarks)
{
    QMdiArea workspace;
    workspace.resize(1200, 600);
    workspace.show();
    TfrmGrid* shown = TfrmGrid::CreateIn(&workspace);
    shown->SubWindow()->resize(1100, 300);
    shown->SetRowCount(3);
    shown->SetCells(colAddress, 1, QStringLiteral("192.0.2.1"));
    shown->SetCells(colTrend, 1, QStringLiteral("!!!"));
    // The first drawing widens the columns; the second shows them settled.
    shown->StringGrid1->grab();
    QApplication::processEvents();
    const QImage image = shown->StringGrid1->grab().toImage();
    // The heading row is sky blue; the trend cell of row 1 holds red marks.
    EXPECT_EQ(image.pixel(5, 20), QColor(0xA6, 0xCA, 0xF0).rgb());
    const int trendLeft = shown->StringGrid1->columnViewportPosition(colTrend);
    bool red = false;
    const int frame = shown->StringGrid1->frameWidth();
    for (int x = trendLeft; x < trendLeft + shown->ColWidths(colTrend); ++x)
        for (int y = 24; y < 48; ++y)
            red = red || InkOf(image.pixel(x + frame, y + frame)) == TInk::Red;
    EXPECT_TRUE(red);
}

TEST_F(MonitorGrid, DeleteGridRowMovesLaterRowsUp)
{
    grid->SetRowCount(5);
    for (int row = 1; row <= 3; ++row)
        for (int column = 0; column < colCount; ++column)
            grid->SetCells(column, row, QStringLiteral("%1.%2").arg(row).arg(column));
    DeleteGridRow(grid.get(), 2);
    EXPECT_EQ(grid->RowCount(), 4);
    for (int column = 0; column < colCount; ++column) {
        EXPECT_EQ(grid->Cells(column, 1), QStringLiteral("1.%1").arg(column));
        EXPECT_EQ(grid->Cells(column, 2), QStringLiteral("3.%1").arg(column));
        EXPECT_TRUE(grid->Cells(column, 3).isEmpty());
    }
    // Moved rows keep the fixed address column.
    EXPECT_FALSE(grid->StringGrid1->item(1, colAddress)->flags().testFlag(Qt::ItemIsSelectable));

    for (int row : {0, 4, 99, -1}) {
        DeleteGridRow(grid.get(), row);
        EXPECT_EQ(grid->RowCount(), 4) << row;
    }
    EXPECT_EQ(grid->Cells(colTrend, 0), QStringLiteral("Trend"));
}

// Under other windows the grid keeps its rows' new texts aside: its cells read
// them at once, rows deleted meanwhile take theirs along, and the table has
// them all once the grid is in view again.
TEST(MonitorGridWindow, CoveredGridKeepsItsTextsUntilInView)
{
    QMdiArea workspace;
    workspace.resize(800, 600);
    workspace.show();
    TfrmGrid* grid = TfrmGrid::CreateIn(&workspace);
    grid->SetRowCount(4);
    QMdiSubWindow* cover = workspace.addSubWindow(new QWidget);
    cover->setGeometry(grid->SubWindow()->geometry().adjusted(-5, -5, 5, 5));
    cover->show();
    cover->raise();
    QApplication::processEvents();

    for (int row = 1; row <= 3; ++row)
        for (int column = colLongestTrip; column < colCount; ++column)
            grid->SetCells(column, row, QStringLiteral("%1.%2").arg(row).arg(column));
    grid->SetCells(colTrend, 3, QStringLiteral("newer"));
    EXPECT_TRUE(grid->StringGrid1->item(0, colTrend)->text().isEmpty()) << "the covered table is left alone";
    EXPECT_EQ(grid->Cells(colTrend, 1), QStringLiteral("1.6"));
    EXPECT_EQ(grid->Cells(colTrend, 3), QStringLiteral("newer"));

    DeleteGridRow(grid, 2);
    grid->SetCells(colLastTrip, 2, QStringLiteral("after"));
    EXPECT_EQ(grid->Cells(colLastTrip, 2), QStringLiteral("after"));
    EXPECT_EQ(grid->Cells(colTrend, 2), QStringLiteral("newer"));

    cover->hide();
    const auto tableText = [&](int row, int column) { return grid->StringGrid1->item(row - 1, column)->text(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return tableText(2, colLastTrip) == QStringLiteral("after"); }, 5000));
    for (int column = colLongestTrip; column < colTrend; ++column)
        EXPECT_EQ(tableText(1, column), QStringLiteral("1.%1").arg(column));
    EXPECT_EQ(tableText(2, colTrend), QStringLiteral("newer"));
    EXPECT_EQ(tableText(2, colLongestTrip), QStringLiteral("3.1"));
    EXPECT_EQ(grid->RowCount(), 3);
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
