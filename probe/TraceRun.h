#pragma once
// The trace-route run: one echo per hop with a rising time to live.
#include "probe/ProbeRun.h"

namespace kelvaro {

class TTraceRun : public TProbeRun {
public:
    using TProbeRun::TProbeRun;

protected:
    asio::awaitable<void> Execute() override;
};

}  // namespace kelvaro
