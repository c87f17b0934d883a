#pragma once
// Monitor windows whose runs write their first line, then pause for an hour,
// until stopped: for tests of how runs end. Their echoes go to loopback.
#include "OptionsEdit.h"
#include "windows/ProbeCommands.h"
#include "windows/TForm3.h"

#include <QIcon>
#include <QPlainTextEdit>

namespace kelvaro::test {

// Opens a monitor window of the address as the Monitor command does, with an
// hour between echoes for the runs started from now on.
inline TForm3* OpenHourlyMonitor(QMdiArea* workspace, TOptionsStore& options, TMonitorBoard& board,
                                 const QString& address)
{
    EditOptions(options, [](TOptions& o) {
        o.PacketInterval = 3600;
        o.ResolveHost = false;
    });
    return NewProbeWindow(workspace, board, QIcon(), TProbeKind::Monitor, address, 30);
}

// The window shows its run's first line: the run is in its pause.
inline bool ShowsALine(const TForm3* window)
{
    // Most windows are covered: their lines wait until read.
    window->ShowOutput();
    return !window->TasliMemo1->toPlainText().isEmpty();
}

} // namespace kelvaro::test
