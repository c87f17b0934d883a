#pragma once
// The program as one object: the probe engine, the options store, the
// monitor history, the mail service, the monitor board and the main window,
// each handed to what needs it and torn down in the reverse order of their
// making.
#include "app/ProgramHistory.h"
#include "board/MailService.h"
#include "board/MonitorBoard.h"
#include "document/OptionsStore.h"

#include <memory>

namespace kelvaro {

class TProbeEngine;
class TfrmMain;

class TProgram {
public:
    // Main thread, once the application object exists. The engine's sockets
    // are open and the rights dropped already.
    explicit TProgram(std::unique_ptr<TProbeEngine> engine, const QString& historyPath = {});
    // Windows first, so that no run is shown any more; then every run ends,
    // every mail exchange is cut short, the engine stops and the history
    // writes what is queued. At once.
    ~TProgram();
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    TfrmMain& MainWindow() { return *main_; }
    TMonitorBoard& Board() { return board_; }
    TOptionsStore& Options() { return options_; }

private:
    std::unique_ptr<TProbeEngine> engine_;
    TOptionsStore options_;
    TProgramHistory history_;
    TMailService mail_;
    TMonitorBoard board_;
    std::unique_ptr<TfrmMain> main_;
};

} // namespace kelvaro
