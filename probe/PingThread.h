#pragma once
// The ping run: a set number of echoes, one line each, then a closing line.
#include "probe/TMyThread.h"

#include <cstdint>

namespace kelvaro {

class TPingThread : public TMyThread {
public:
    uint8_t PacketCount = 0;

protected:
    asio::awaitable<void> Execute() override;
};

}  // namespace kelvaro
