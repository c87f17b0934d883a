#pragma once
// A monitor run that writes a line, then pauses for an hour, until stopped:
// for tests of how runs end, with no network involved.
#include "probe/MonitorRun.h"
#include "windows/RunView.h"
#include "windows/TForm3.h"

#include <QPointer>

#include <memory>

namespace kelvaro::test {

class THourlyWorker : public TMonitorThread {
protected:
    asio::awaitable<void> Execute() override
    {
        for (;;) {
            Message = QStringLiteral("tick");
            PostDisplay();
            co_await Pause(3600 * 1000);
        }
    }
};

// Starts an hourly run in a monitor window, as the window's own command would.
inline void StartHourlyRun(TForm3* window)
{
    window->ProbeKind = TProbeKind::Monitor;
    auto worker = std::make_shared<THourlyWorker>();
    worker->Window = std::make_shared<TRunView>(window, worker);
    worker->BufferLines = 100;
    window->MonitorThread = worker.get();
    // As the window's own runs do: the window forgets the run once it ends.
    worker->OnTerminate = [window = QPointer<TForm3>(window)] {
        if (window)
            window->MonitorThread = nullptr;
    };
    worker->Start();
}

} // namespace kelvaro::test
