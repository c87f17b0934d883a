#pragma once
// The monitor grid's cells as the view shows them, read through its model:
// row 0 the headings, rows 1 and on the model's rows.
#include "windows/TfrmGrid.h"

#include <QString>

namespace kelvaro::test {

// The grid of the test's workspace, where a fixture made one.
inline TfrmGrid* frmGrid = nullptr;

inline QString GridCell(const TfrmGrid* grid, int column, int row)
{
    const TMonitorGridModel& model = *grid->Model();
    const QVariant text =
        row == 0 ? model.headerData(column, Qt::Horizontal) : model.data(model.index(row - 1, column));
    return text.toString();
}

// The grid row (as above) that the key holds, 0 when it holds none.
inline int GridRowOf(const TfrmGrid* grid, quint64 key)
{
    return grid->Model()->RowOf(key) + 1;
}

// A cell of the row the key holds; empty when it holds none.
inline QString GridCellOf(const TfrmGrid* grid, quint64 key, int column)
{
    const int row = GridRowOf(grid, key);
    return row == 0 ? QString() : GridCell(grid, column, row);
}

} // namespace kelvaro::test
