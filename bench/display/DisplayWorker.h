#pragma once
// A monitor worker set up to run display steps into a window without a
// network: a fixed reply of 12 ms, nothing slow, the given buffer.
#include "probe/MonitorThread.h"
#include "windows/TForm3.h"

#include <memory>

namespace kelvaro::bench {

inline void PrepareDisplayWorker(TMonitorThread& worker, TForm3* window, int bufferLines)
{
    worker.Window = window;
    worker.IcmpClient = std::make_unique<TMyIdIcmpClient>();
    TReplyStatus status;
    status.MsRoundTripTime = 12;
    worker.IcmpClient->SetReplyStatus(status);
    worker.BufferLines = bufferLines;
    worker.ClearFirst = false;
    worker.SlowTime = 100;
}

} // namespace kelvaro::bench
