#pragma once
// The monitor grid: one MDI child for the whole run, a view of one row per
// open monitor window. Row 0 (the headings) is the table's header, so it
// stays in view and its borders resize the columns; grid rows 1 and on are
// the model's rows.
#include "platform/widgets/Coverage.h"
#include "windows/MonitorGridModel.h"

#include <QWidget>

class QMdiArea;
class QMdiSubWindow;
class QPainter;
class QRect;
class QTableView;

namespace kelvaro {

class TMonitorBoard;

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
    // The grid row of a monitor (the headings are row 0), 0 when it has none.
    int RowOf(uint64_t monitor) const;
    QMdiSubWindow* SubWindow() const;

    // What the grid shows; the monitors' rows are added, changed and removed
    // here, and the view follows.
    TMonitorGridModel* Model() const { return model_; }

    QTableView* StringGrid1 = nullptr;

    // Shown and not wholly covered.
    bool InView() { return isVisible() && !coverage_.Covered(); }
    // Rows including the heading row; never less than 2.
    int RowCount() const;
    int ColWidths(int column) const;
    void SetColWidths(int column, int width);
    int RowHeights(int row) const;

    // Draws one cell of a grid row (0 the headings): the default drawing,
    // then the program's rules.
    void StringGrid1DrawCell(QPainter* painter, int column, int row, const QRect& rect, TGridDrawState state);

    static constexpr int kDefaultRowHeight = 24;
    static constexpr int kDefaultColWidth = 64;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString CellText(int column, int row) const;

    TMonitorGridModel* model_ = nullptr;
    TCoverage coverage_{this};
};

} // namespace kelvaro
