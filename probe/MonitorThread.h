#pragma once
// The monitor run: echoes without end, each line carrying the failures in a
// row so far; what follows from them (the grid row, the alert) is the
// board's.
#include "probe/TMyThread.h"

namespace kelvaro {

class TMonitorThread : public TMyThread {
public:
    using TMyThread::TMyThread;

protected:
    asio::awaitable<void> Execute() override;
};

}  // namespace kelvaro
