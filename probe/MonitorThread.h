#pragma once
// The monitor run: echoes without end, the grid row, and the e-mail alert
// after a run of failures.
#include "probe/TMyThread.h"

#include <QString>
#include <cstdint>

namespace kelvaro {

class TMonitorThread : public TMyThread {
public:
    int32_t ConsecutiveErrors = 0;
    uint8_t ErrorCount = 0;
    QString AlertAddress;

protected:
    asio::awaitable<void> Execute() override;
};

}  // namespace kelvaro
