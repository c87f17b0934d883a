#pragma once
// The probe window: the output of one run against one address, six running
// statistics and, in a monitor window, Reset and a row of the monitor grid.
//
// The window holds no run: it holds its place on the monitor board (an id),
// starts and stops runs there and shows what the board applies. A new Ping
// or Trace in a window whose earlier run still runs ends the earlier run,
// which never writes here again; so does closing the window.
#include "board/MonitorBoard.h"
#include "windows/ProbeCommands.h"

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QLabel;
class QMdiSubWindow;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSplitter;

namespace kelvaro {

class TLatencyGraph;
class TRunOutput;
class TRunView;
struct TLatencySample;
struct TExportRow;
struct TExportSource;

class TForm3 : public QWidget {
    Q_OBJECT
public:
    // Runs started here take the options in force as they start. The board
    // outlives the window.
    explicit TForm3(TMonitorBoard& board, QWidget* parent = nullptr);
    ~TForm3() override;

    TMonitorBoard& Board() const { return board_; }
    // The window's place on the board; 0 before the first run or row.
    TRunId RunId() const { return runId_; }
    // The window's run state; null before the first run.
    const TRunState* Run() const { return runId_ ? board_.State(runId_) : nullptr; }
    // A run is under way.
    bool Running() const;

    QString Address;
    int32_t HopLimit = 0;
    TProbeKind ProbeKind = TProbeKind::Ping;

    QPlainTextEdit* TasliMemo1 = nullptr;
    // The trip-time graph under the output; the splitter lets the user give
    // it room or close it.
    QSplitter* GraphSplitter = nullptr;
    TLatencyGraph* Graph = nullptr;
    QWidget* Panel1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* stPacketsSent = nullptr;
    QLabel* stPacketsReceived = nullptr;
    QLabel* stPacketsLost = nullptr;
    QLabel* stLongestTrip = nullptr;
    QLabel* stShortestTrip = nullptr;
    QLabel* stAverageTrip = nullptr;
    QPushButton* Button1 = nullptr;
    QLabel* stLastCleared = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* SelectAll1 = nullptr;
    QAction* Copy1 = nullptr;
    QAction* N1 = nullptr;
    QAction* Save1 = nullptr;

    // Start a run of the kind with the options in force.
    void StartPing(bool clearFirst);
    void StartTrace(bool clearFirst);
    void StartMonitor();

    // A monitor's place on the board for the address, and with it its row in
    // the monitor grid, before its run starts.
    void TakeGridRow(const QString& text);
    // The board says the run ended by itself.
    void RunEnded();

    QString TimeStamp(bool withDate) const;

    // The output and statistics on their way to the screen: anything that
    // reads them calls ShowNow() first.
    TRunOutput& Output() { return *output_; }
    // Shows whatever of the output and statistics waits.
    void ShowOutput() const;

    void FormShow();
    void FormClose();
    // The main window is closing: the run ends now and nothing more is shown,
    // so that the windows' hiding and deletion lay out no line nobody sees.
    void ProgramClosing();
    void Button1Click();
    void SelectAll1Click();
    void Copy1Click();
    void Save1Click();

    // The display step's part for an echo: its point in the graph and its
    // row for export, of which the window keeps as many as its output lines.
    void ShowEcho(const TRunEvent& line, int keep);
    // The output was emptied: so are the graph and the rows.
    void ClearEchoes();
    // What CSV and JSON hold: the run's echoes, and for a monitor its
    // history over the span its graph shows (read when saving, off the main
    // thread).
    TExportSource ExportSource() const;

    QMdiSubWindow* SubWindow() const;
    bool Closing() const { return closing_; }

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void CreatePopupMenu();
    void StartRun(TProbeKind kind, bool clearFirst);
    void LetGoOfRuns();
    void WriteStatistics(int64_t sent, int64_t received, int64_t longest, int64_t shortest, int64_t average);
    void PrepareGraph(const QColor& slow, const QColor& error, uint32_t slowTime);
    // Where a monitor's history for the graph's span starts, in ms.
    qint64 HistoryFrom(qint64 now) const;
    // The graph's echoes of this window's own run, without the history's.
    std::vector<TLatencySample> OwnSamples() const;
    // Asks the history for the graph's span off the main thread; the answer
    // is shown when it comes, if the window is still there.
    void LoadHistory();
    void PlaceGraphPane();
    // The graph's menu in a monitor window: clearing the history.
    void CreateHistoryMenu();
    void ClearHistory(bool everything);
    // The clearing is written: the graphs lose what they showed of the history.
    void HistoryCleared(bool everything);

    TMonitorBoard& board_;
    TRunId runId_ = 0;
    std::unique_ptr<TRunView> view_;
    std::unique_ptr<TRunOutput> output_;
    bool graphPlaced_ = false; // the user moved the divider
    std::deque<TExportRow> echoRows_;
    qint64 liveFrom_ = 0; // ms: the graph's echoes from here on are this window's own
    quint64 historyRequest_ = 0;

    bool shown_ = false;
    bool closing_ = false;
};

// The graph pane's height for new probe windows, 0 when closed; the last
// height the user gave one. Main thread.
int GraphPaneHeight();
void SetGraphPaneHeight(int height);

// The save dialog, behind a seam so that tests choose the file: returns the
// chosen file name, empty when the user cancels. An empty chooser puts the
// dialog back. Gives the one it replaces.
using TSaveFileChooser = std::function<QString(QWidget* parent)>;
TSaveFileChooser SetSaveFileChooser(TSaveFileChooser chooser);
// Asks the chooser in force (the dialog, or a test's) for a file to save to.
QString ChooseFileToSave(QWidget* parent);

} // namespace kelvaro
