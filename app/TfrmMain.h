#pragma once
// The main window: an MDI frame with the address tree, toolbar, menus and every
// command of the program as an action of ActionList1.
#include "document/OptionsStore.h"
#include "document/SettingsDocument.h"

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QMargins>
#include <optional>

class QAction;
class QActionGroup;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QSplitter;
class QStatusBar;
class QToolBar;
class QTreeWidget;

namespace kelvaro {

class TTreeView;
class TfrmGrid;
class TfrmOptions;
class TMonitorBoard;

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    // The options store and the board outlive the window.
    TfrmMain(TOptionsStore& options, TMonitorBoard& board, QWidget* parent = nullptr);
    ~TfrmMain() override;

    QMdiArea* Workspace() const { return workspace_; }
    TMonitorBoard& Board() const { return board_; }
    // The monitor grid, a child window of the workspace for the window's life.
    TfrmGrid* Grid() const { return grid_; }
    // The options in force, for everything that reads them.
    TOptionsStore& Options() { return options_; }
    // The MDI children in creation order.
    QList<QMdiSubWindow*> MDIChildren() const;

    // Components.
    QToolBar* ToolBar1 = nullptr;
    TTreeView* TreeView1 = nullptr;
    QSplitter* Splitter1 = nullptr;
    QStatusBar* MyStatusBar1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QMenu* miAddress = nullptr;
    QMenu* Window1 = nullptr;
    QMenu* miHelp = nullptr;
    QList<QIcon> ImageList1;
    TSettingsDocument XMLDocument1;
    // The options dialog, hidden but for the Options command; it edits a copy of Options().
    TfrmOptions* frmOptions = nullptr;

    // ActionList1, in its order.
    QAction* acNewCategory = nullptr;
    QAction* acNewAddress = nullptr;
    QAction* acDelete = nullptr;
    QAction* acLoadTreeView = nullptr;
    QAction* acSaveTreeView = nullptr;
    QAction* acExit = nullptr;
    QAction* acPing = nullptr;
    QAction* acTraceRt = nullptr;
    QAction* acMonitor = nullptr;
    QAction* acPath = nullptr;
    QAction* acAgentPath = nullptr;
    QAction* acAbout = nullptr;
    QAction* acCascade = nullptr;
    QAction* acMinimizeAll = nullptr;
    QAction* acTile = nullptr;
    QAction* acOptions = nullptr;
    QAction* acLoadOptions = nullptr;
    QAction* acSaveOptions = nullptr;
    QAction* acRename = nullptr;
    QAction* acMorvent = nullptr;
    QAction* acHelp = nullptr;
    QAction* acGrid = nullptr;
    QAction* acCheckVersion = nullptr;
    QList<QAction*> ActionList1;

    // Show and close sequences.
    void FormShow();
    void FormCloseQuery();

    // Handlers.
    void acExitExecute();
    void acCascadeExecute();
    void acTileExecute();
    void acMinimizeAllExecute();
    void acMorventExecute();
    void acHelpExecute();
    void acLoadTreeViewExecute();
    void acSaveTreeViewExecute();
    void acLoadOptionsExecute();
    void acSaveOptionsExecute();
    void acOptionsExecute();
    void acCheckVersionExecute();
    void acAboutExecute();
    void acPingExecute();
    void acTraceRtExecute();
    void acMonitorExecute();
    void acPathExecute();

    // The maker's web site (installation setting, KELVARO_WEB_URL overrides).
    static QString WebSiteUrl();
    static QString WebDomain();

    // The display section.
    void RestoreDisplay();
    // The probe windows' graph pane, in a section of its own after the others.
    void RestoreGraphPane();
    void WriteGraphPane();
    void RestorePathColumns();
    void WritePathColumns();
    void WriteDisplay();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateImageList();
    void CreateActions();
    void CreateMenus();
    void CreateToolBar();
    void CreateWorkspace();
    void BuildWindowMenu();
    void ShowContextHelp();
    void FitFrame();
    bool PlacementTouched() const;
    QRect Outer() const;
    // The frame's place and size in the normal state, also while maximised.
    QRect NormalOuter() const;
    void NoteNormalFrame();
    QSize MinimumFrameSize() const;
    void PlaceFrameAt(const QPoint& topLeft);
    QAction* AddAction(const QString& caption, const QString& hint, const QKeySequence& shortcut,
                       bool enabled, int glyph, void (TfrmMain::*handler)());

    // Probe windows hold it by reference; they go after it, with the window's
    // children, and none reads it on its way out.
    TOptionsStore& options_;
    TMonitorBoard& board_;
    QMdiArea* workspace_ = nullptr;
    TfrmGrid* grid_ = nullptr;
    bool shown_ = false;
    QList<QAction*> windowMenuOwnItems_;

    // The display section as read and applied at start-up. A window that the user has
    // neither moved, resized nor re-stated writes these back unchanged: the frame is known
    // only once the window manager has mapped the window, so the window as it stands
    // could differ from them by the frame alone.
    struct TDisplayValues {
        std::optional<int> width, left, top, fwidth, fheight, state;
    };
    TDisplayValues restored_;
    Qt::WindowStates restoredState_ = Qt::WindowNoState;
    // Where the window stood when first exposed: its frame's corner, which framing keeps
    // in place, and its inside size, which framing does not change.
    bool placed_ = false;
    QPoint placedCorner_;
    QSize placedSize_;
    bool fitted_ = false;       // the size corrected for the frame, once known
    // The frame around the inside, as last seen in the normal state.
    bool normalSeen_ = false;
    QMargins normalFrame_;
    bool treeResized_ = false;  // the user has dragged the splitter
};

}  // namespace kelvaro
