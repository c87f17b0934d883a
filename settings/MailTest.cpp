#include "settings/MailTest.h"

#include "platform/Thread.h"
#include "platform/widgets/MessageBox.h"
#include "settings/TfrmOptions.h"

#include <QPointer>

#include <memory>

namespace kelvaro {

namespace {

class TTestMailThread : public TThread {
public:
    TAlertOptions Options;
    // Written by the run, read by the end notification in the main thread.
    QString Answer;
    bool Failed = false;

protected:
    void Execute() override
    {
        try {
            Answer = SendTestMail(Options);
        } catch (const std::exception& e) {
            Answer = ErrorMessage(e);
            Failed = true;
        }
    }
};

} // namespace

void StartTestMail(TfrmOptions& dialog)
{
    auto thread = std::make_unique<TTestMailThread>();
    TTestMailThread* run = thread.get();
    run->Options = ReadMailOptions(dialog.Read());
    run->FreeOnTerminate = true;
    run->OnTerminate = [run, form = QPointer<TfrmOptions>(&dialog)] {
        // The box is shown after the worker has gone, from the event loop, so
        // that a box left open keeps no thread waiting.
        const QString answer = run->Answer;
        const bool failed = run->Failed;
        if (!form)
            return;
        QMetaObject::invokeMethod(
            form.data(),
            [form, answer, failed] {
                Guarded([&] {
                    form->btnTestMail->setEnabled(true);
                    QWidget* parent = form->isVisible() ? form.data() : nullptr;
                    if (failed)
                        ShowErrorBox(answer, parent);
                    else
                        ShowInfoBox(answer, parent);
                });
            },
            Qt::QueuedConnection);
    };
    thread->Start();
    thread.release(); // frees itself when its run ends
    dialog.btnTestMail->setEnabled(false);
}

} // namespace kelvaro
