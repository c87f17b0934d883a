#include "probe/EmailAlert.h"

#include "platform/Error.h"
#include "platform/Smtp.h"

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

} // namespace

void SendAlertMail(const TAlertOptions& options, const QString& monitoredAddress)
{
    // Declared in this order so that the message is freed before the client.
    TIdSMTP smtp;
    TIdMessage message;

    smtp.Host = options.SMTPServer;
    smtp.AuthType = options.Authentication ? atDefault : atNone;
    smtp.MailAgent = kApplicationTitle;
    smtp.Port = StrToInt(options.ServerPort);
    smtp.Username = options.Username;
    smtp.Password = options.Password;
    message.Subject = options.EmailSubject;
    message.Sender.Address = options.FromEmail;
    message.Sender.Name = options.FromEmail;
    message.From = message.Sender;
    message.Recipients.append({options.AlertAddress, options.AlertAddress});
    message.Body = QStringList{QStringLiteral("Monitor alert for Address: ") + monitoredAddress + u'.'};

    // A bad address must not cost a connection.
    CheckMailAddress(message.From.Address);
    CheckMailAddress(options.AlertAddress);

    smtp.Connect();
    smtp.Send(message);
    smtp.Disconnect();
}

} // namespace kelvaro
