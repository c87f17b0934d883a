#pragma once
// A run's side of its probe window: the lines a run posts wait here until
// the main thread is free, and are then shown in one display step per
// repaint (at most about 30 a second). Also what the monitor's alert reads
// of the window and the options when it falls due.
#include "probe/RunWindow.h"

#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvaro {

class TForm3;
class TMyThread;

class TRunView final : public TRunWindow, public std::enable_shared_from_this<TRunView> {
public:
    // Main thread. The run's settings (colours, buffer lines, slow time) and
    // counters are read and kept through `run`. A monitor's echoes go to the
    // program's history under historyAddress, unless it is empty.
    TRunView(TForm3* window, std::weak_ptr<TMyThread> run, QString historyAddress = {});

    void Post(TDisplayLine line) override;
    std::optional<TAlertOptions> AlertOptions() override;
    TAlertEvidence AlertEvidence() override;
    void ShowAlertError(const QString& message) override;

    // Main thread. The window lets go of the run: nothing more is shown.
    void Detach();
    // Main thread. Shows every line that has arrived, now.
    void FlushNow();
    // Main thread. The display step of one line: counting, the coloured,
    // time-stamped line, the statistics and the grid row. A window that is
    // wholly covered shows the line and statistics when it comes into view.
    void UpdateDisplay(const TDisplayLine& line);

private:
    // A line's part of the step; what it changes on screen waits for the
    // window's output to be shown.
    void Display(const TDisplayLine& line);

    QPointer<TForm3> window_;
    std::weak_ptr<TMyThread> run_;
    const QString historyAddress_;
    std::mutex lock_;
    std::vector<TDisplayLine> queue_; // guarded
    bool listed_ = false;             // guarded: the display step will come here
    bool detached_ = false;           // guarded
    // Whether the window, or its grid row, was in view at the last display
    // step: its lines then bring the next step forward.
    std::atomic<bool> inView_{true};
    // The monitor's latest marks for its grid row, oldest first. Main thread.
    QString trend_;
};

} // namespace kelvaro
