#include "probe/MailOptions.h"

namespace kelvaro {

TAlertOptions ReadMailOptions(const TOptions& o)
{
    TAlertOptions options;
    options.SMTPServer = o.SMTPServer;
    options.ServerPort = o.ServerPort;
    options.Authentication = o.Authentication;
    options.Username = o.Username;
    options.Password = o.Password;
    options.FromEmail = o.FromEmail;
    options.EmailSubject = o.EmailSubject;
    options.AlertAddress = o.AlertAddress;
    options.Security = SecurityFromName(SecurityNames().value(o.Security));
    options.RecoveryMail = o.RecoveryMail;
    return options;
}

} // namespace kelvaro
