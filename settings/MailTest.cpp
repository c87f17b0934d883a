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

TAlertOptions ReadMailOptions(const TfrmOptions& o)
{
    TAlertOptions options;
    options.SMTPServer = o.edSMTPServer->text();
    options.ServerPort = o.edServerPort->text();
    options.Authentication = o.cbxAuthentication->isChecked();
    options.Username = o.edUnsername->text();
    options.Password = o.edPassword->text();
    options.FromEmail = o.edFromEmail->text();
    options.EmailSubject = o.edEmailSubject->text();
    options.AlertAddress = o.edAlertAddress->text();
    options.Security = SecurityFromName(o.cbConnectionSecurity->currentText());
    options.RecoveryMail = o.cbxRecoveryMail->isChecked();
    return options;
}

void StartTestMail(TfrmOptions& options)
{
    auto thread = std::make_unique<TTestMailThread>();
    TTestMailThread* run = thread.get();
    run->Options = ReadMailOptions(options);
    run->FreeOnTerminate = true;
    QPointer<TfrmOptions> dialog(&options);
    run->OnTerminate = [run, dialog] {
        // The box is shown after the worker has gone, from the event loop, so
        // that a box left open keeps no thread waiting.
        const QString answer = run->Answer;
        const bool failed = run->Failed;
        if (!dialog)
            return;
        QMetaObject::invokeMethod(
            dialog.data(),
            [dialog, answer, failed] {
                Guarded([&] {
                    dialog->btnTestMail->setEnabled(true);
                    QWidget* parent = dialog->isVisible() ? dialog.data() : nullptr;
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
    options.btnTestMail->setEnabled(false);
}

} // namespace kelvaro
