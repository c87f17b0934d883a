#pragma once
// The probe worker's base: the settings a probe window hands over at start,
// the current output line, the five counters and the display step, the only
// place where a worker writes into a window.
#include "platform/IcmpClient.h"
#include "platform/Thread.h"

#include <QColor>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>

namespace kelvaro {

class TForm3;

class TMyThread : public TThread {
public:
    TMyThread() = default;
    ~TMyThread() override;

    // Settings, filled by the window's start routine before Start.
    QString Address;
    int32_t HopLimit = 0;
    // Read and written in the main thread only. Empty once the window is
    // gone or has let go of this worker.
    QPointer<TForm3> Window;
    bool ClearFirst = true;
    // The line of the next display step; the run writes it only between steps.
    QString Message;
    int32_t BufferLines = 0;
    // Created by the run when it starts and freed when it ends.
    std::unique_ptr<TMyIdIcmpClient> IcmpClient;
    bool Failed = false;
    bool Finished = false;
    bool ResolveNames = false;
    int32_t ReceiveTimeout = 0;
    QColor ErrorColor;
    QColor NormalColor;
    QColor SlowColor;
    uint32_t SlowTime = 0;
    int32_t Interval = 0;

    // Written only in the main thread: by the display step and by Reset.
    int64_t PacketsSent = 0;
    int64_t PacketsReceived = 0;
    int64_t LongestTrip = 0;
    int64_t ShortestTrip = 0;
    int64_t TotalTripTime = 0;

    // The host name of an IPv4 address text; empty on any failure. Blocks for
    // as long as the resolver takes; never raises.
    virtual QString ReverseLookup(const QString& address);
    // The display step. Main thread only: the run calls it through Synchronize.
    virtual void UpdateDisplay();

protected:
    // An error that escaped the run is its last line.
    void HandleException() override;
    // The run hands its display step to the main thread and waits for it.
    void SynchronizedDisplay();
    // The window's caption read in the main thread; empty when there is no window.
    QString ReadWindowCaption();
};

// An average trip taken to the nearest whole number, an exact half going to
// the even neighbour; 0 when nothing was received.
int64_t AverageTrip(int64_t totalTripTime, int64_t packetsReceived);

} // namespace kelvaro
