#include "addressbook/TTreeView.h"

#include "addressbook/AddressTree.h"
#include "platform/widgets/Help.h"
#include "platform/widgets/MessageBox.h"

#include <QAction>
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace kelvaro {

namespace {

// Our drags carry only this format, so no other widget or program takes them.
const QString kNodeMimeType = QStringLiteral("application/x-kelvaro-address-node");

// Draws each node with the glyph of its level, decided at paint time so that the glyph
// follows a node wherever it moves, and frames the node a drop would land on.
class TNodeDelegate : public QStyledItemDelegate {
public:
    explicit TNodeDelegate(TTreeView* tree) : QStyledItemDelegate(tree), tree_(tree) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        const QTreeWidgetItem* target = tree_->DropTarget();
        if (!target || tree_->NodeFromIndex(index) != target)
            return;
        painter->save();
        painter->setPen(QPen(option.palette.color(QPalette::Highlight), 1));
        painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const QIcon glyph = tree_->NodeGlyph(tree_->NodeFromIndex(index));
        if (glyph.isNull())
            return;
        option->icon = glyph;
        option->features |= QStyleOptionViewItem::HasDecoration;
    }

private:
    TTreeView* tree_;
};

// Hourglass cursor and suspended redrawing for the length of a command. Both are
// undone on every way out, redrawing once only.
class TBusyTree {
public:
    explicit TBusyTree(QWidget* tree) : tree_(tree)
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        tree_->setUpdatesEnabled(false);
    }
    ~TBusyTree()
    {
        ResumeRedraw();
        QApplication::restoreOverrideCursor();
    }
    TBusyTree(const TBusyTree&) = delete;
    TBusyTree& operator=(const TBusyTree&) = delete;

    void ResumeRedraw()
    {
        if (!suspended_)
            return;
        suspended_ = false;
        tree_->setUpdatesEnabled(true);
    }

private:
    QWidget* tree_;
    bool suspended_ = true;
};

} // namespace

TTreeView::TTreeView(QWidget* parent) : QTreeWidget(parent)
{
    setHeaderHidden(true);
    setColumnCount(1);
    setIndentation(19);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setMouseTracking(true); // highlights the item under the pointer
    // Editing starts only through the commands and the F2 release, never by Qt's own triggers.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::CustomContextMenu);
    // Drags are started and dropped by this class alone: Qt's own item move (drops between
    // rows, onto rows, at any depth) would break the two levels of the address book.
    setDragEnabled(false);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setDropIndicatorShown(false);
    viewport()->setAcceptDrops(true);
    setItemDelegate(new TNodeDelegate(this));
    SetHelpTopic(this, 301);
}

void TTreeView::SetImages(const QList<QIcon>& images)
{
    images_ = images;
    scheduleDelayedItemsLayout();
    viewport()->update();
}

int TTreeView::TreeView1GetImageIndex(const QTreeWidgetItem* node) const
{
    return NodeLevel(node);
}

QIcon TTreeView::NodeGlyph(const QTreeWidgetItem* node) const
{
    return node ? images_.value(TreeView1GetImageIndex(node)) : QIcon();
}

QTreeWidgetItem* TTreeView::Selected() const
{
    const QList<QTreeWidgetItem*> items = selectedItems();
    return items.isEmpty() ? nullptr : items.first();
}

void TTreeView::TreeView1Click()
{
    QTreeWidgetItem* node = Selected();
    const bool anyNode = node != nullptr;
    const bool address = anyNode && NodeLevel(node) > 0;
    for (QAction* action : {actions_.acNewAddress, actions_.acDelete, actions_.acRename}) {
        if (action)
            action->setEnabled(anyNode);
    }
    for (QAction* action : {actions_.acPing, actions_.acTraceRt, actions_.acMonitor, actions_.acAgentPath}) {
        if (action)
            action->setEnabled(address);
    }
    ShowAgentPath();
}

void TTreeView::acAgentPathExecute()
{
    // A category never carries the mark, whatever the action showed.
    QTreeWidgetItem* node = Selected();
    if (node && NodeLevel(node) > 0 && actions_.acAgentPath)
        SetNodeAgentPath(node, actions_.acAgentPath->isChecked());
    ShowAgentPath();
}

void TTreeView::ShowAgentPath()
{
    if (actions_.acAgentPath)
        actions_.acAgentPath->setChecked(NodeAgentPath(Selected()));
}

void TTreeView::acNewCategoryExecute()
{
    TBusyTree busy(this);
    auto* node = new QTreeWidgetItem(QStringList{kNewCategoryText});
    addTopLevelItem(node);
    setCurrentItem(node);
    busy.ResumeRedraw();
    TreeView1KeyUp(Qt::Key_F2, Qt::NoModifier);
}

void TTreeView::acNewAddressExecute()
{
    QTreeWidgetItem* selected = Selected();
    if (!selected)
        return;
    TBusyTree busy(this);
    QTreeWidgetItem* category = NodeLevel(selected) == 0 ? selected : selected->parent();
    auto* node = new QTreeWidgetItem(QStringList{kNewAddressText});
    category->addChild(node);
    ExpandAll(category);
    setCurrentItem(node);
    busy.ResumeRedraw();
    TreeView1KeyUp(Qt::Key_F2, Qt::NoModifier);
}

void TTreeView::acRenameExecute()
{
    StartEditing(Selected());
}

void TTreeView::acDeleteExecute()
{
    QTreeWidgetItem* node = Selected();
    if (!node)
        return;
    TMessageBoxRequest request;
    request.type = TMsgDlgType::mtConfirmation;
    const QString word = NodeLevel(node) == 0 ? QStringLiteral("Category") : QStringLiteral("Address");
    // One-pass arg: a "%1" inside the node's text stays as typed.
    request.text = QStringLiteral("Are you sure you want to remove %1 %2?").arg(word, node->text(0));
    request.buttons = {TModalResult::mrYes, TModalResult::mrNo};
    request.defaultButton = TModalResult::mrYes;
    request.escapeButton = TModalResult::mrNo;
    request.parent = this;
    // The box runs an event loop; find the node again afterwards instead of trusting the pointer.
    const QPersistentModelIndex asked = indexFromItem(node);
    if (MessageDlg(request) != TModalResult::mrYes)
        return;
    delete itemFromIndex(asked);
}

void TTreeView::TreeView1KeyUp(int key, Qt::KeyboardModifiers shift)
{
    Q_UNUSED(shift);
    if (key != Qt::Key_F2)
        return;
    StartEditing(Selected());
}

void TTreeView::StartEditing(QTreeWidgetItem* node)
{
    if (!node)
        return;
    // The F2 that started the editing through the shortcut is released into the open editor,
    // which passes it on to us: the editing already runs.
    if (state() == QAbstractItemView::EditingState && currentItem() == node)
        return;
    node->setFlags(node->flags() | Qt::ItemIsEditable);
    scrollToItem(node);
    editItem(node, 0);
}

bool TTreeView::TreeView1DragOver(const QTreeWidgetItem* dragged, const QPoint& pos) const
{
    return dragged && itemAt(pos) && NodeLevel(dragged) == 1;
}

void TTreeView::TreeView1DragDrop(QTreeWidgetItem* dragged, const QPoint& pos)
{
    // Only what a drag may drop ever moves: a category never does, so no third level appears.
    if (!TreeView1DragOver(dragged, pos))
        return;
    QTreeWidgetItem* target = itemAt(pos);
    QTreeWidgetItem* category = nullptr;
    switch (NodeLevel(target)) {
    case 0:
        category = target;
        break;
    case 1:
        category = target->parent();
        break;
    default:
        return;
    }
    if (target != dragged) {
        QTreeWidgetItem* from = dragged->parent();
        from->takeChild(from->indexOfChild(dragged));
        category->insertChild(target == category ? 0 : category->indexOfChild(target), dragged);
    }
    ExpandAll(category);
    setCurrentItem(dragged);
}

QTreeWidgetItem* TTreeView::DraggedNode() const
{
    return dragged_.isValid() ? itemFromIndex(dragged_) : nullptr;
}

QTreeWidgetItem* TTreeView::DropTarget() const
{
    return dropTarget_.isValid() ? itemFromIndex(dropTarget_) : nullptr;
}

void TTreeView::SetDropTarget(QTreeWidgetItem* node)
{
    const QPersistentModelIndex index =
        node ? QPersistentModelIndex(indexFromItem(node)) : QPersistentModelIndex();
    if (index == dropTarget_)
        return;
    dropTarget_ = index;
    viewport()->update();
}

void TTreeView::mousePressEvent(QMouseEvent* event)
{
    // Only the primary button selects: the context menu acts on the selected node
    // without moving the selection.
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    RememberPress(event);
    // A press on empty space keeps the selection; Qt would clear it.
    if (!pressNode_.isValid()) {
        event->accept();
        return;
    }
    QTreeWidget::mousePressEvent(event);
}

void TTreeView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    RememberPress(event);
    pressNode_ = QPersistentModelIndex(); // the second press of a double click drags nothing
    if (!itemAt(pressPos_)) {
        event->accept();
        return;
    }
    QTreeWidget::mouseDoubleClickEvent(event);
}

void TTreeView::RememberPress(const QMouseEvent* event)
{
    clickPending_ = true;
    pressPos_ = event->position().toPoint();
    QTreeWidgetItem* node = itemAt(pressPos_);
    pressNode_ = node ? QPersistentModelIndex(indexFromItem(node)) : QPersistentModelIndex();
    pressOnNode_ = node != nullptr;
}

void TTreeView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton)) {
        QTreeWidget::mouseMoveEvent(event);
        return;
    }
    // With the button held the selection does not follow the pointer; moving far enough
    // from a pressed node drags it.
    if (!clickPending_ || !pressNode_.isValid())
        return;
    if ((event->position().toPoint() - pressPos_).manhattanLength() < QApplication::startDragDistance())
        return;
    StartNodeDrag(itemFromIndex(pressNode_));
}

void TTreeView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    const bool click = clickPending_;
    clickPending_ = false;
    pressNode_ = QPersistentModelIndex();
    if (pressOnNode_)
        QTreeWidget::mouseReleaseEvent(event);
    else
        event->accept();
    pressOnNode_ = false;
    if (click)
        Guarded([this] { TreeView1Click(); });
}

void TTreeView::keyReleaseEvent(QKeyEvent* event)
{
    // Held keys repeat their release; only the real release counts.
    if (event->key() == Qt::Key_F2 && !event->isAutoRepeat()) {
        event->accept();
        Guarded([&] { TreeView1KeyUp(event->key(), event->modifiers()); });
        return;
    }
    QTreeWidget::keyReleaseEvent(event);
}

void TTreeView::startDrag(Qt::DropActions supportedActions)
{
    Q_UNUSED(supportedActions);
    StartNodeDrag(Selected());
}

void TTreeView::StartNodeDrag(QTreeWidgetItem* node)
{
    clickPending_ = false;
    pressNode_ = QPersistentModelIndex();
    if (!node)
        return;
    setCurrentItem(node);
    dragged_ = indexFromItem(node);
    ExecDrag(node);
    dragged_ = QPersistentModelIndex();
    SetDropTarget(nullptr);
    stopAutoScroll();
}

void TTreeView::ExecDrag(QTreeWidgetItem* node)
{
    auto* mime = new QMimeData;
    mime->setData(kNodeMimeType, QByteArray());
    auto* drag = new QDrag(this); // Qt frees it when the drag ends
    drag->setMimeData(mime);
    const QIcon glyph = NodeGlyph(node);
    if (!glyph.isNull())
        drag->setPixmap(glyph.pixmap(iconSize().isValid() ? iconSize() : QSize(16, 16)));
    // The result is not used: the move is done by dropEvent, never by removing the source.
    drag->exec(Qt::MoveAction);
}

bool TTreeView::IsOwnDrag(const QDropEvent* event) const
{
    Q_UNUSED(event);
    // Only one drag runs at a time on a desktop: while ours runs, every drag event is ours,
    // and a drag from elsewhere never finds one of ours running.
    return dragged_.isValid();
}

void TTreeView::dragEnterEvent(QDragEnterEvent* event)
{
    // Taken so that the moves that follow decide, node by node.
    if (IsOwnDrag(event))
        event->accept();
    else
        event->ignore();
}

void TTreeView::dragMoveEvent(QDragMoveEvent* event)
{
    if (!IsOwnDrag(event)) {
        event->ignore();
        return;
    }
    const QPoint pos = event->position().toPoint();
    const bool allowed = TreeView1DragOver(DraggedNode(), pos);
    SetDropTarget(allowed ? itemAt(pos) : nullptr);
    if (allowed) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
    // Near an edge the tree scrolls, so that every node can be reached.
    const QRect inner = viewport()->rect().adjusted(autoScrollMargin(), autoScrollMargin(),
                                                    -autoScrollMargin(), -autoScrollMargin());
    if (hasAutoScroll() && !inner.contains(pos))
        startAutoScroll();
}

void TTreeView::dragLeaveEvent(QDragLeaveEvent* event)
{
    SetDropTarget(nullptr);
    stopAutoScroll();
    event->accept();
}

void TTreeView::dropEvent(QDropEvent* event)
{
    SetDropTarget(nullptr);
    stopAutoScroll();
    QTreeWidgetItem* dragged = DraggedNode();
    const QPoint pos = event->position().toPoint();
    if (!IsOwnDrag(event) || !TreeView1DragOver(dragged, pos)) {
        event->ignore();
        return;
    }
    Guarded([&] { TreeView1DragDrop(dragged, pos); });
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

} // namespace kelvaro
