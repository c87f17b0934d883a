#pragma once
// The monitor grid: one MDI child for the whole run, one row per open monitor
// window. Row 0 (the headings) is the table's header, so it stays in view and
// its borders resize the columns; grid rows 1 and on are the table's rows.
#include "platform/widgets/Coverage.h"

#include <QWidget>

#include <array>
#include <optional>
#include <vector>

class QMdiArea;
class QMdiSubWindow;
class QPainter;
class QRect;
class QTableWidget;

namespace kelvaro {

class TMonitorBoard;

// The grid's columns, after their headings; colAddress has none.
enum TGridColumn : int {
    colAddress = 0,
    colLongestTrip,
    colShortestTrip,
    colAverageTrip,
    colPacketsLost,
    colLastTrip,
    colTrend,
    colCount
};

struct TGridDrawState {
    bool fixed = false;
    bool selected = false;
    bool focused = false;
};

class TfrmGrid : public QWidget {
    Q_OBJECT
public:
    explicit TfrmGrid(QWidget* parent = nullptr);

    // Creates the grid as a child window of the workspace, top left, and shows it.
    static TfrmGrid* CreateIn(QMdiArea* workspace);

    // One row per monitor of the board, in the order added, kept up to date.
    void Follow(TMonitorBoard& board);
    // The grid row of a monitor, 0 when it has none.
    int RowOf(uint64_t monitor) const;
    QMdiSubWindow* SubWindow() const;

    QTableWidget* StringGrid1 = nullptr;

    void FormCreate();
    void SetHeadings();

    // Cells by column and grid row; row 0 holds the headings. While the grid
    // is covered, data cells keep their new texts aside (Cells reads them)
    // and the table gets them once the grid comes into view.
    QString Cells(int column, int row) const;
    void SetCells(int column, int row, const QString& text);
    // Writes the texts kept aside into the table; for anything that reads
    // or moves the table's rows itself.
    void ShowWaitingCells();
    // Shown and not wholly covered.
    bool InView() { return isVisible() && !coverage_.Covered(); }
    // Rows including the heading row; never less than 2.
    int RowCount() const;
    void SetRowCount(int rows);
    int ColWidths(int column) const;
    void SetColWidths(int column, int width);
    int RowHeights(int row) const;

    // Draws one cell: the default drawing, then the program's rules.
    void StringGrid1DrawCell(QPainter* painter, int column, int row, const QRect& rect, TGridDrawState state);

    static constexpr int kDefaultRowHeight = 24;
    static constexpr int kDefaultColWidth = 64;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void AddCellItems(int tableRow);
    void SetCellNow(int column, int row, const QString& text);

    TCoverage coverage_{this};
    std::vector<uint64_t> monitors_; // by grid row - 1
    // By grid row: the newest text of each cell not yet in the table; empty
    // when none waits.
    std::vector<std::array<std::optional<QString>, colCount>> waiting_;
};

// Deletes a grid row: the rows below move up with their cells and the row
// count drops by one. The heading row and the last data row stay.
void DeleteGridRow(TfrmGrid* grid, int row);

extern TfrmGrid* frmGrid;

} // namespace kelvaro
