#include "probe/MonitorAlerts.h"

#include "platform/Error.h"
#include "platform/Thread.h"
#include "probe/MonitorNotices.h"
#include "probe/MonitorThread.h"

#include <QLocale>

#include <functional>
#include <memory>
#include <optional>

namespace kelvaro {

namespace {

QString ClockTime(const QDateTime& moment)
{
    return QLocale::c().toString(moment, u"hh:mm:ss");
}

// The mail's failure goes to the error box, shown by the main thread while
// this thread waits. True when the mail went out.
bool Reported(const std::shared_ptr<TRunWindow>& window, const std::function<void()>& send)
{
    QString failure;
    try {
        send();
        return true;
    } catch (const EError& e) {
        failure = ErrorMessage(e);
    }
    try {
        if (!window || !TThread::Synchronize([&] { window->ShowAlertError(failure); }))
            qCWarning(lcThread) << "alert not sent, and no window to say so:" << failure;
    } catch (...) {
        // The box is the alert's only report; a failure to show it must not
        // reach the monitor, so it goes to the log.
        qCCritical(lcThread) << "cannot show the alert's error box:" << failure << CurrentErrorText();
    }
    return false;
}

void Notice(const TMonitorNotice& notice)
{
    PostToMainThread([notice] { PostMonitorNotice(notice); });
}

} // namespace

TMonitorAlerts::~TMonitorAlerts()
{
    Notice({&monitor_, monitor_.Address, TMonitorState::Gone, {}, {}});
}

bool TMonitorAlerts::Counted()
{
    const int32_t errors = monitor_.ConsecutiveErrors;
    // Whole seconds, as the mail shows them, so that its times and the
    // length of the outage agree for the reader. Read only when the count
    // moves: a local time looks at the zone file on every call.
    const auto now = [] { return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch()); };
    bool work = false;
    if (errors > previous_) {
        if (previous_ == 0)
            outage_ = {now(), {}, 0};
        ++outage_.EchoesLost;
    } else if (errors < previous_) {
        // A reply set the count back to 0 (and an empty one counted again).
        outage_.FirstReply = now();
        if (down_) {
            recovered_ = true;
            recoveryAlerted_ = alerted_;
            recovery_ = outage_;
            work = true;
        }
        down_ = alerted_ = false;
        if (errors > 0)
            outage_ = {outage_.FirstReply, {}, 1};
    }
    previous_ = errors;
    return work;
}

void TMonitorAlerts::Report(bool due)
{
    if (recovered_) {
        recovered_ = false;
        Recovered();
    }
    if (due)
        Due();
}

void TMonitorAlerts::Due()
{
    // Whether alerts are wanted, with what settings and what the window shows,
    // is read at this moment; during shutdown nothing is read and nothing sent.
    std::optional<TAlertOptions> alert;
    TAlertEvidence evidence;
    const std::shared_ptr<TRunWindow> window = monitor_.Window;
    if (!monitor_.Terminated())
        Notice({&monitor_, monitor_.Address, TMonitorState::Down,
                QStringLiteral("%1 does not answer").arg(monitor_.Address),
                QStringLiteral("%1 echoes failed in a row since %2.")
                    .arg(monitor_.ConsecutiveErrors)
                    .arg(ClockTime(outage_.FailuresBegan))});
    if (window)
        TThread::Synchronize([&] {
            alert = window->AlertOptions();
            if (alert)
                evidence = window->AlertEvidence();
        });
    down_ = true;
    if (alert)
        alerted_ = Reported(window, [&] { SendAlertMail(*alert, monitor_.Address, evidence); });
}

void TMonitorAlerts::Recovered()
{
    const TOutage& outage = recovery_;
    std::optional<TAlertOptions> mail;
    const std::shared_ptr<TRunWindow> window = monitor_.Window;
    if (!monitor_.Terminated())
        Notice({&monitor_, monitor_.Address, TMonitorState::Up,
                QStringLiteral("%1 answers again").arg(monitor_.Address),
                QStringLiteral("Down for %1 since %2; %3 echoes lost.")
                    .arg(DurationText(outage.FailuresBegan.secsTo(outage.FirstReply)),
                         ClockTime(outage.FailuresBegan))
                    .arg(outage.EchoesLost)});
    // One recovery mail for each alert that went out, if still wanted.
    if (recoveryAlerted_ && window)
        TThread::Synchronize([&] {
            mail = window->AlertOptions();
            if (mail && !mail->RecoveryMail)
                mail.reset();
        });
    if (mail)
        Reported(window, [&] { SendRecoveryMail(*mail, monitor_.Address, outage); });
}

} // namespace kelvaro
