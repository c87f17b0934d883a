#include "windows/TfrmGrid.h"

#include <QCloseEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kelvaro {

TfrmGrid* frmGrid = nullptr;

TfrmGrid::TfrmGrid(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Monitor Grid"));
    StringGrid1 = new QTableWidget(2, 7, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(StringGrid1);
}

TfrmGrid* TfrmGrid::CreateIn(QMdiArea* workspace)
{
    auto* grid = new TfrmGrid;
    QMdiSubWindow* sub = workspace->addSubWindow(grid);
    sub->installEventFilter(grid);
    sub->resize(472, 240);
    sub->move(0, 0);
    sub->show();
    return grid;
}

QMdiSubWindow* TfrmGrid::SubWindow() const
{
    return qobject_cast<QMdiSubWindow*>(parentWidget());
}

bool TfrmGrid::eventFilter(QObject* watched, QEvent* event)
{
    // The grid lives as long as the program: its close box leaves it open.
    if (watched == SubWindow() && event->type() == QEvent::Close) {
        event->ignore();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace kelvaro
