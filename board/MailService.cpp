#include "board/MailService.h"

#include "platform/Error.h"
#include "platform/MainThread.h"

namespace kelvaro {

TMailService::TMailService() = default;

TMailService::~TMailService()
{
    std::list<TJob> jobs;
    {
        std::lock_guard guard(lock_);
        ending_ = true;
        jobs.swap(jobs_);
    }
    *alive_ = false;
    cancel_.Cancel();
    for (TJob& job : jobs)
        if (job.thread.joinable())
            job.thread.join();
}

void TMailService::Reap()
{
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->finished) {
            it->thread.join();
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

int TMailService::Busy() const
{
    std::lock_guard guard(lock_);
    int busy = 0;
    for (const TJob& job : jobs_)
        busy += job.finished ? 0 : 1;
    return busy;
}

void TMailService::Send(TSend send, TDone done)
{
    std::lock_guard guard(lock_);
    if (ending_)
        return;
    Reap();
    TJob& job = jobs_.emplace_back();
    job.thread = std::thread([this, &job, send = std::move(send), done = std::move(done)]() mutable {
        QString failure;
        try {
            const TMailCancelScope scope(cancel_);
            send();
        } catch (const std::exception& e) {
            failure = ErrorMessage(e);
            if (failure.isEmpty())
                failure = QStringLiteral("The mail was not sent.");
        } catch (...) {
            failure = QStringLiteral("The mail was not sent: ") + CurrentErrorText();
        }
        PostToMainThread([alive = alive_, done = std::move(done), failure] {
            if (*alive)
                done(failure);
        });
        std::lock_guard jobGuard(lock_);
        job.finished = true;
    });
}

} // namespace kelvaro
