#include "probe/EmailAlert.h"

#include "platform/Error.h"

#include <QLocale>

namespace kelvaro {

namespace {

const QString kApplicationTitle = QStringLiteral("Kelvaro");

// A whole decimal number, as the options' integer fields are read.
int StrToInt(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok)
        throw EError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return value;
}

QString MailTime(const QDateTime& moment)
{
    return QLocale::c().toString(moment.toLocalTime(), u"yyyy-MM-dd hh:mm:ss");
}

// Sets up the client and the message in the alert's order and sends it.
// The message is freed before the client, whatever happens.
void Deliver(TIdSMTP& smtp, const TAlertOptions& options, const QString& subject, const QStringList& body)
{
    TIdMessage message;
    smtp.Host = options.SMTPServer;
    smtp.AuthType = options.Authentication ? atDefault : atNone;
    smtp.MailAgent = kApplicationTitle;
    smtp.Port = StrToInt(options.ServerPort);
    smtp.Username = options.Username;
    smtp.Password = options.Password;
    smtp.UseTLS = options.Security;
    message.Subject = subject;
    message.Sender.Address = options.FromEmail;
    message.Sender.Name = options.FromEmail;
    message.From = message.Sender;
    message.Recipients.append({options.AlertAddress, options.AlertAddress});
    message.Body = body;

    // A bad address must not cost a connection.
    CheckMailAddress(message.From.Address);
    CheckMailAddress(options.AlertAddress);

    smtp.Connect();
    smtp.Send(message);
    smtp.Disconnect();
}

} // namespace

QString DurationText(int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    const int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
    const char* const units[] = {"d", "h", "min", "s"};
    QStringList text;
    for (int i = 0; i < 4; ++i) {
        if (!text.isEmpty() || parts[i] != 0 || i == 3)
            text.append(QStringLiteral("%1 %2").arg(parts[i]).arg(QLatin1String(units[i])));
    }
    return text.join(u' ');
}

QStringList AlertBody(const QString& monitoredAddress, const TAlertEvidence& evidence)
{
    QStringList body{QStringLiteral("Monitor alert for Address: ") + monitoredAddress + u'.'};
    if (!evidence.Lines.isEmpty())
        body << QString() << QStringLiteral("Last lines of the monitor window:") << evidence.Lines;
    if (!evidence.Figures.isEmpty())
        body << QString() << QStringLiteral("Monitor grid:") << evidence.Figures;
    return body;
}

QStringList RecoveryBody(const QString& monitoredAddress, const TOutage& outage)
{
    return {QStringLiteral("Monitor recovered for Address: ") + monitoredAddress + u'.',
            QString(),
            QStringLiteral("Failures began: ") + MailTime(outage.FailuresBegan),
            QStringLiteral("First reply:    ") + MailTime(outage.FirstReply),
            QStringLiteral("Down for:       ") + DurationText(outage.FailuresBegan.secsTo(outage.FirstReply)),
            QStringLiteral("Echoes lost:    ") + QString::number(outage.EchoesLost)};
}

void SendAlertMail(const TAlertOptions& options, const QString& monitoredAddress,
                   const TAlertEvidence& evidence)
{
    TIdSMTP smtp;
    Deliver(smtp, options, options.EmailSubject, AlertBody(monitoredAddress, evidence));
}

void SendRecoveryMail(const TAlertOptions& options, const QString& monitoredAddress, const TOutage& outage)
{
    const QString recovered = QStringLiteral("Recovered: ") + monitoredAddress;
    TIdSMTP smtp;
    Deliver(smtp, options,
            options.EmailSubject.isEmpty() ? recovered
                                           : options.EmailSubject + QStringLiteral(" - ") + recovered,
            RecoveryBody(monitoredAddress, outage));
}

QString SendTestMail(const TAlertOptions& options)
{
    const QString security = SecurityNames().value(int(options.Security));
    TIdSMTP smtp;
    Deliver(
        smtp, options,
        options.EmailSubject.isEmpty() ? QStringLiteral("Kelvaro test mail")
                                       : options.EmailSubject + QStringLiteral(" (test)"),
        {QStringLiteral("This is a test mail from Kelvaro: its e-mail alerts reach you with these settings."),
         QString(),
         QStringLiteral("SMTP server: %1 port %2").arg(options.SMTPServer, options.ServerPort.trimmed()),
         QStringLiteral("Connection security: ") + security});

    QString connection = security;
    if (!smtp.Encryption().isEmpty())
        connection += QStringLiteral(" (%1)").arg(smtp.Encryption());
    if (smtp.LoggedIn())
        connection += QStringLiteral(", logged in as %1").arg(options.Username);
    else if (options.Authentication)
        connection +=
            QStringLiteral(", without a login (the server offered no LOGIN, or no user name is set)");
    return QStringLiteral("The SMTP server accepted the test mail to %1.\n\nIts answer: %2\nConnection: %3")
        .arg(options.AlertAddress, smtp.AcceptReply(), connection);
}

} // namespace kelvaro
