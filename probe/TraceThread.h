#pragma once
// The trace-route run: one echo per hop with a rising time to live.
#include "probe/TMyThread.h"

namespace kelvaro {

class TTraceThread : public TMyThread {
public:
    using TMyThread::TMyThread;

protected:
    asio::awaitable<void> Execute() override;
};

}  // namespace kelvaro
