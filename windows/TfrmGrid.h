#pragma once
// The monitor grid: one MDI child for the whole run, one row per open monitor window.
#include <QWidget>

class QMdiArea;
class QMdiSubWindow;
class QTableWidget;

namespace kelvaro {

class TfrmGrid : public QWidget {
    Q_OBJECT
public:
    explicit TfrmGrid(QWidget* parent = nullptr);

    // Creates the grid as a child window of the workspace and shows it.
    static TfrmGrid* CreateIn(QMdiArea* workspace);
    QMdiSubWindow* SubWindow() const;

    QTableWidget* StringGrid1 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

extern TfrmGrid* frmGrid;

}  // namespace kelvaro
