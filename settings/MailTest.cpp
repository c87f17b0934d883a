#include "settings/MailTest.h"

#include "platform/MainThread.h"
#include "platform/widgets/MessageBox.h"
#include "settings/TfrmOptions.h"

#include <QPointer>
#include <QTimer>

#include <utility>

namespace kelvaro {

TMailTest::TMailTest(TfrmOptions& dialog) : QObject(&dialog), dialog_(dialog) {}

TMailTest::~TMailTest()
{
    if (thread_.joinable()) {
        cancel_->Cancel();
        thread_.join();
    }
}

void TMailTest::Start()
{
    if (Running())
        return;
    const TAlertOptions options = ReadMailOptions(dialog_.Read());
    auto cancel = std::make_shared<TMailCancel>();
    // The pointer is made here, in the main thread; the thread only carries
    // it to the posted call, which reads it in the main thread.
    thread_ = std::thread([options, cancel, self = QPointer<TMailTest>(this)]() mutable {
        TOutcome outcome;
        try {
            const TMailCancelScope scope(*cancel);
            outcome.answer = SendTestMail(options);
        } catch (const std::exception& e) {
            outcome.answer = ErrorMessage(e);
            outcome.failed = true;
        }
        // The thread's last step: once posted, Finish only waits for it to return.
        PostToMainThread([self = std::move(self), outcome = std::move(outcome)] {
            if (self)
                self->Finish(outcome);
        });
    });
    cancel_ = std::move(cancel);
    dialog_.btnTestMail->setEnabled(false);
}

void TMailTest::Cancel()
{
    if (Running())
        cancel_->Cancel();
}

void TMailTest::Finish(const TOutcome& outcome)
{
    thread_.join();
    const bool cancelled = std::exchange(cancel_, nullptr)->Cancelled();
    dialog_.btnTestMail->setEnabled(true);
    if (cancelled)
        return;
    // The box runs a modal loop: it starts from an event of its own, not from
    // inside the batch of posted calls that brought the answer.
    QTimer::singleShot(0, &dialog_, [dialog = &dialog_, outcome] {
        Guarded([&] {
            QWidget* parent = dialog->isVisible() ? dialog : nullptr;
            if (outcome.failed)
                ShowErrorBox(outcome.answer, parent);
            else
                ShowInfoBox(outcome.answer, parent);
        });
    });
}

} // namespace kelvaro
