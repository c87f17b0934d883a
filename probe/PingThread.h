#pragma once
// The ping run: a set number of echoes, one line each, then a closing line.
#include "probe/TMyThread.h"

namespace kelvaro {

class TPingThread : public TMyThread {
public:
    using TMyThread::TMyThread;

protected:
    asio::awaitable<void> Execute() override;
};

}  // namespace kelvaro
