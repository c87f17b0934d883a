#pragma once
// A monitor run set up to take display steps into a window without a
// network: a fixed reply of 12 ms, nothing slow, the given buffer.
#include "probe/MonitorRun.h"
#include "windows/RunView.h"
#include "windows/TForm3.h"

#include <memory>

namespace kelvaro::bench {

struct TDisplayWorker {
    void Prepare(TForm3* window, int bufferLines)
    {
        view = std::make_shared<TRunView>(window, run);
        run->Window = view;
        run->LastTrip = 12;
        run->BufferLines = bufferLines;
        run->ClearFirst = false;
        run->SlowTime = 100;
    }
    // One display step of the run's current line.
    void Step() { view->UpdateDisplay(run->Line()); }

    std::shared_ptr<TMonitorThread> run = std::make_shared<TMonitorThread>();
    std::shared_ptr<TRunView> view;
};

} // namespace kelvaro::bench
