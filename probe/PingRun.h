#pragma once
// The ping run: a set number of echoes, one line each, then a closing line.
#include "probe/ProbeRun.h"

namespace kelvaro {

class TPingRun : public TProbeRun {
public:
    using TProbeRun::TProbeRun;

protected:
    asio::awaitable<void> Execute() override;
};

}  // namespace kelvaro
