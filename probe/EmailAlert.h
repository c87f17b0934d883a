#pragma once
// The monitor's e-mail alert: one message through the SMTP server of the
// options, sent by the mail service off the main thread; the recovery mail that
// follows an alert once the address answers again; and the options dialog's
// test mail.
#include "platform/Smtp.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace kelvaro {

// The option texts, read in the main thread at the moment of sending.
struct TAlertOptions {
    QString SMTPServer, ServerPort;
    bool Authentication = false;
    QString Username, Password, FromEmail, EmailSubject, AlertAddress;
    TIdUseTLS Security = utNoTLSSupport;
    bool RecoveryMail = true;
};

// What the user saw when the alert fell due, copied into the alert's body
// after the alert's own line.
struct TAlertEvidence {
    QStringList Lines;   // the window's last lines, time stamp and message, as shown
    QStringList Figures; // the grid row: "Longest Trip: 3 ms", ..., "Trend: ==!!!"
};

// One run of failures that ended with a reply.
struct TOutage {
    QDateTime FailuresBegan; // the first failed echo
    QDateTime FirstReply;    // the echo reply that ended the run
    int64_t EchoesLost = 0;
};

// Builds the client and the message from the options, connects, sends and
// disconnects. Throws EError carrying the text the error box shows. Touches
// no widget; the wait is bounded by TIdSMTP's connect and reply time-outs.
void SendAlertMail(const TAlertOptions& options, const QString& monitoredAddress,
                   const TAlertEvidence& evidence = {});
void SendRecoveryMail(const TAlertOptions& options, const QString& monitoredAddress, const TOutage& outage);
// Sends a test mail with the options; gives what the server answered, for
// the user to read. Throws EError like the alert.
QString SendTestMail(const TAlertOptions& options);

// The bodies, line by line.
QStringList AlertBody(const QString& monitoredAddress, const TAlertEvidence& evidence);
QStringList RecoveryBody(const QString& monitoredAddress, const TOutage& outage);
// "2 h 5 min 3 s": days, hours and minutes from the first that is not zero.
QString DurationText(int64_t seconds);

} // namespace kelvaro
