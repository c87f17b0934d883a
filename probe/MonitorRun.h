#pragma once
// The monitor run: echoes without end, each line carrying the failures in a
// row so far; what follows from them (the grid row, the alert) is the
// board's.
#include "probe/ProbeRun.h"

namespace kelvaro {

class TMonitorRun : public TProbeRun {
public:
    using TProbeRun::TProbeRun;

protected:
    asio::awaitable<void> Execute() override;
};

}  // namespace kelvaro
