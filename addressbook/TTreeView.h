#pragma once
// The address tree widget: categories at level 0, addresses at level 1.
#include <QIcon>
#include <QList>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QTreeWidget>

class QAction;

namespace kelvaro {

// The actions whose enabled state a click in the tree sets.
struct TTreeActions {
    QAction* acNewAddress = nullptr;
    QAction* acDelete = nullptr;
    QAction* acPing = nullptr;
    QAction* acTraceRt = nullptr;
    QAction* acMonitor = nullptr;
    QAction* acRename = nullptr;
    QAction* acAgentPath = nullptr; // checkable: checked while the selected address carries the mark
};

inline const QString kNewCategoryText = QStringLiteral("*New Category*");
inline const QString kNewAddressText = QStringLiteral("*New Address*");

class TTreeView : public QTreeWidget {
    Q_OBJECT
public:
    explicit TTreeView(QWidget* parent = nullptr);

    void SetActions(const TTreeActions& actions) { actions_ = actions; }

    // The glyphs by index; a node shows the glyph of its level (0 category, 1 address).
    void SetImages(const QList<QIcon>& images);
    // The glyph index of a node: its level.
    int TreeView1GetImageIndex(const QTreeWidgetItem* node) const;
    QIcon NodeGlyph(const QTreeWidgetItem* node) const;

    // The selected node, or none.
    QTreeWidgetItem* Selected() const;

    // Editing commands of the address book.
    void TreeView1Click();
    void acNewCategoryExecute();
    void acNewAddressExecute();
    void acRenameExecute();
    void acDeleteExecute();
    // The selected address's agent path mark set or cleared as the action now is.
    void acAgentPathExecute();
    // The agent path action checked as the selected node's mark is.
    void ShowAgentPath();

    // A key released in the tree: F2, whatever the modifiers, edits the selected node.
    virtual void TreeView1KeyUp(int key, Qt::KeyboardModifiers shift);

    // Drag and drop of addresses; pos is in viewport coordinates.
    bool TreeView1DragOver(const QTreeWidgetItem* dragged, const QPoint& pos) const;
    void TreeView1DragDrop(QTreeWidgetItem* dragged, const QPoint& pos);

    // The node of the drag in progress, or none.
    QTreeWidgetItem* DraggedNode() const;
    // The node a drop would land on, while a drag hovers over one.
    QTreeWidgetItem* DropTarget() const;
    QTreeWidgetItem* NodeFromIndex(const QModelIndex& index) const { return itemFromIndex(index); }

protected:
    // Runs the drag of node until it is dropped or cancelled; the drop itself is
    // done by dropEvent.
    virtual void ExecDrag(QTreeWidgetItem* node);

    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void RememberPress(const QMouseEvent* event);
    void StartEditing(QTreeWidgetItem* node);
    void StartNodeDrag(QTreeWidgetItem* node);
    bool IsOwnDrag(const QDropEvent* event) const;
    void SetDropTarget(QTreeWidgetItem* node);

    TTreeActions actions_;
    QList<QIcon> images_;
    // A press of the primary button whose release counts as a click.
    bool clickPending_ = false;
    // The press went to Qt's own handling (it was on a node), so the release must too.
    bool pressOnNode_ = false;
    QPersistentModelIndex pressNode_;
    QPoint pressPos_;
    QPersistentModelIndex dragged_;
    QPersistentModelIndex dropTarget_;
};

} // namespace kelvaro
