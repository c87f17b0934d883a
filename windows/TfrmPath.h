#pragma once
// The path window: every hop of the route to one address, measured without
// end, one table row per hop, and below it the lines the run writes (a hop
// answering from another address, an error that ended the run).
//
// The window owns its run: the run's events come into the main thread
// through PostToMainThread and are counted by the table's model. Closing
// the window ends the run.
#include "board/MonitorBoard.h"
#include "windows/PathModel.h"

#include <QWidget>

#include <memory>
#include <optional>

class QAction;
class QIcon;
class QMenu;
class QMdiArea;
class QMdiSubWindow;
class QTreeWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QTableView;

namespace kelvaro {

class TPathThread;

class TfrmPath : public QWidget {
    Q_OBJECT
public:
    // The board gives the engine and the options in force; it outlives the window.
    explicit TfrmPath(TMonitorBoard& board, QWidget* parent = nullptr);
    ~TfrmPath() override;

    // Starts the run with the options in force: the Ping tab's interval and
    // receive time-out, the display options' font and colours.
    void Start(const QString& address, int hopLimit);
    // The font and colours of the display options in force.
    void ApplyDisplayOptions();
    // The run's events, in the main thread.
    void Apply(const TPathEvent& event);
    // Answers that came together, shown at once.
    void Apply(const std::vector<TPathEvent>& events);
    void WriteLine(const QString& message, bool failed);
    void ResetClick();
    // The table to a file the user picks: text, or by its ending CSV or JSON.
    void Save1Click();
    bool Running() const;

    QString Address;
    QTableView* HopGrid = nullptr;
    QPlainTextEdit* RouteLog = nullptr;
    QPushButton* ResetButton = nullptr;
    TPathModel* Model = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* Save1 = nullptr;
    QAction* Graph1 = nullptr; // checked while the trip graph shows

    // Shows or hides this window's trip graph.
    void ShowGraph(bool shown);
    // The menu's Trip Graph: the choice for every path window, open or to come.
    void Graph1Click(bool checked);

    QMdiSubWindow* SubWindow() const;
    QSize sizeHint() const override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    class TSink;
    void Stop();
    // The stored widths, or widths for the display font's figures.
    void PlaceColumns(const QFont& font);
    // Every row as high as the display font needs.
    void PlaceRows(const QFont& font);

    TMonitorBoard& board_;
    std::shared_ptr<TPathThread> run_;
    // Main thread: false once the window goes, so posted events find no window.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QColor normal_;
    QColor error_;
    bool placingColumns_ = false; // the widths being set are not the user's
};

// The path windows' column widths as the user last set them, one per column
// (the host's 0: it takes the rest); empty while none is set. Main thread.
QList<int> PathColumnWidths();
void SetPathColumnWidths(const QList<int>& widths);

// Whether the path windows show the trip graph, once the user or the settings
// file has said; nothing before. Main thread.
std::optional<bool> PathGraphSetting();
void SetPathGraphSetting(std::optional<bool> shown);
// Shown unless set otherwise.
bool PathGraphShown();

// "Path - %s" with the address.
QString PathCaption(const QString& address);

// The Path command: a path window for the selected address, or the one
// already open brought to the front. Does nothing without a selected node.
// Errors reach the caller with the new window left open.
TfrmPath* OpenPathWindow(QMdiArea* workspace, TMonitorBoard& board, const QIcon& icon,
                         QTreeWidgetItem* selected);

} // namespace kelvaro
