#pragma once
// The monitor's e-mail alert: one message through the SMTP server of the
// options, sent from the monitor worker's thread.
#include <QString>

namespace kelvaro {

// The option texts, read in the main thread at the moment of sending.
struct TAlertOptions {
    QString SMTPServer, ServerPort;
    bool Authentication = false;
    QString Username, Password, FromEmail, EmailSubject, AlertAddress;
};

// Builds the client and the message from the options, connects, sends and
// disconnects. Throws EError carrying the text the error box shows. Touches
// no widget; the wait is bounded by TIdSMTP's connect and reply time-outs.
void SendAlertMail(const TAlertOptions& options, const QString& monitoredAddress);

} // namespace kelvaro
