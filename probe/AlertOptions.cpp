#include "probe/AlertOptions.h"

#include "platform/Thread.h"
#include "platform/widgets/MessageBox.h"
#include "settings/TfrmOptions.h"

namespace kelvaro {

std::optional<TAlertOptions> ReadAlertOptions()
{
    if (!frmOptions || !frmOptions->cbxEmailAlert->isChecked())
        return std::nullopt;
    const TfrmOptions& o = *frmOptions;
    TAlertOptions options;
    options.SMTPServer = o.edSMTPServer->text();
    options.ServerPort = o.edServerPort->text();
    options.Authentication = o.cbxAuthentication->isChecked();
    options.Username = o.edUnsername->text();
    options.Password = o.edPassword->text();
    options.FromEmail = o.edFromEmail->text();
    options.EmailSubject = o.edEmailSubject->text();
    options.AlertAddress = o.edAlertAddress->text();
    return options;
}

void SendAlert(const TAlertOptions& options, const QString& monitoredAddress)
{
    QString failure;
    try {
        SendAlertMail(options, monitoredAddress);
        return;
    } catch (const std::exception& e) {
        failure = ErrorMessage(e);
    } catch (...) {
        failure = QStringLiteral("Unknown error.");
    }
    try {
        TThread::Synchronize([&failure] { ShowErrorBox(failure); });
    } catch (...) {
        // The box is the alert's only report; a failure to show it must not
        // reach the monitor.
    }
}

} // namespace kelvaro
