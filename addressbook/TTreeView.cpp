#include "addressbook/TTreeView.h"

#include "addressbook/AddressTree.h"
#include "platform/widgets/Help.h"

#include <QAction>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

namespace kelvaro {

TTreeView::TTreeView(QWidget* parent) : QTreeWidget(parent)
{
    setHeaderHidden(true);
    setColumnCount(1);
    setIndentation(19);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setMouseTracking(true);  // highlights the item under the pointer
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::CustomContextMenu);
    SetHelpTopic(this, 301);
}

QTreeWidgetItem* TTreeView::Selected() const
{
    const QList<QTreeWidgetItem*> items = selectedItems();
    return items.isEmpty() ? nullptr : items.first();
}

void TTreeView::TreeView1Click() {}
void TTreeView::acNewCategoryExecute() {}
void TTreeView::acNewAddressExecute() {}
void TTreeView::acRenameExecute() {}
void TTreeView::acDeleteExecute() {}

}  // namespace kelvaro
