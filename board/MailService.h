#pragma once
// Mail exchanges as jobs of their own: whoever falls due for a mail hands it
// over and goes on; the outcome comes back in the main thread. Nothing waits
// for a mail server but the job itself, and the service's end cuts every
// exchange short.
#include "platform/Smtp.h"

#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvaro {

class TMailService {
public:
    // Sends; throws EError with the text the user reads.
    using TSend = std::function<void()>;
    // Main thread: the failure's text, empty when the mail went out.
    using TDone = std::function<void(const QString& failure)>;

    TMailService();
    // Cuts every exchange short and waits for its job: at once.
    ~TMailService();
    TMailService(const TMailService&) = delete;
    TMailService& operator=(const TMailService&) = delete;

    // Any thread. Runs send on a thread of its own; done follows in the main
    // thread unless the service has ended.
    void Send(TSend send, TDone done);
    // Jobs under way, for tests and the exit.
    int Busy() const;

private:
    struct TJob {
        std::thread thread;
        bool finished = false; // guarded
    };
    void Reap(); // joins finished jobs; caller holds lock_

    TMailCancel cancel_;
    // Told to the posted outcomes, which may run after the service.
    const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    mutable std::mutex lock_;
    std::list<TJob> jobs_; // guarded
    bool ending_ = false;  // guarded
};

} // namespace kelvaro
