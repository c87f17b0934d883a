#pragma once
// The agent as a process: its signals turned into calls on the main thread,
// and the check that it may send echoes at all.
#include "probe/engine/ProbeEngine.h"

#include <QString>

#include <functional>
#include <optional>

class QSocketNotifier;

namespace kelvaro {

// SIGTERM, SIGINT and SIGHUP go into a pipe of the process's own; the
// handler only writes the signal's number there, and the main thread's event
// loop reads it. Made before any thread starts, so that every thread has the
// handlers; one per process.
class TSignalPipe {
public:
    TSignalPipe();
    ~TSignalPipe();
    TSignalPipe(const TSignalPipe&) = delete;
    TSignalPipe& operator=(const TSignalPipe&) = delete;

    // Once the application object exists: each signal, on the main thread.
    void Listen(std::function<void(int)> received);

private:
    QSocketNotifier* notifier_ = nullptr;
    std::function<void(int)> received_;
};

// Keeps the heap near what the agent holds: two malloc arenas for all its
// threads (glibc makes one per thread and core, each keeping what it freed),
// and large blocks returned to the system as soon as they are freed. Before
// any thread starts.
void LimitHeap();

// Why no echo can go out to the family (the rights missing, with the fix that
// applies on this machine), or nothing when one can.
std::optional<QString> IcmpUnavailable(TProbeEngine& engine, TAddressFamily family);

} // namespace kelvaro
