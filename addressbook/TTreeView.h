#pragma once
// The address tree widget: categories at level 0, addresses at level 1.
#include <QTreeWidget>

class QAction;

namespace kelvaro {

// The six actions whose enabled state a click in the tree sets.
struct TTreeActions {
    QAction* acNewAddress = nullptr;
    QAction* acDelete = nullptr;
    QAction* acPing = nullptr;
    QAction* acTraceRt = nullptr;
    QAction* acMonitor = nullptr;
    QAction* acRename = nullptr;
};

class TTreeView : public QTreeWidget {
    Q_OBJECT
public:
    explicit TTreeView(QWidget* parent = nullptr);

    void SetActions(const TTreeActions& actions) { actions_ = actions; }

    // The selected node, or none.
    QTreeWidgetItem* Selected() const;

    // Editing commands of the address book.
    void TreeView1Click();
    void acNewCategoryExecute();
    void acNewAddressExecute();
    void acRenameExecute();
    void acDeleteExecute();

private:
    TTreeActions actions_;
};

}  // namespace kelvaro
