#include "probe/MonitorAlerts.h"

#include "platform/Thread.h"
#include "probe/AlertOptions.h"
#include "probe/MonitorNotices.h"
#include "probe/MonitorThread.h"
#include "windows/TForm3.h"

#include <QLocale>

#include <optional>

namespace kelvaro {

namespace {

QString ClockTime(const QDateTime& moment)
{
    return QLocale::c().toString(moment, u"hh:mm:ss");
}

} // namespace

TMonitorAlerts::~TMonitorAlerts()
{
    try {
        TThread::Synchronize([this] {
            PostMonitorNotice({&monitor_, monitor_.Address, TMonitorState::Gone, {}, {}});
        });
    } catch (...) {
        qCCritical(lcThread) << "cannot tell the notices that a monitor ended:" << CurrentErrorText();
    }
}

void TMonitorAlerts::Counted()
{
    const int32_t errors = monitor_.ConsecutiveErrors;
    // Whole seconds, as the mail shows them, so that its times and the
    // length of the outage agree for the reader.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    if (errors > previous_) {
        if (previous_ == 0)
            outage_ = {now, {}, 0};
        ++outage_.EchoesLost;
    } else if (errors < previous_) {
        // A reply set the count back to 0 (and an empty one counted again).
        outage_.FirstReply = now;
        if (down_)
            Recovered();
        down_ = alerted_ = false;
        if (errors > 0)
            outage_ = {now, {}, 1};
    }
    previous_ = errors;
}

void TMonitorAlerts::Due()
{
    // Whether alerts are wanted, with what settings and what the window shows,
    // is read at this moment; during shutdown nothing is read and nothing sent.
    std::optional<TAlertOptions> alert;
    TAlertEvidence evidence;
    const TMonitorNotice notice{&monitor_, monitor_.Address, TMonitorState::Down,
                                QStringLiteral("%1 does not answer").arg(monitor_.Address),
                                QStringLiteral("%1 echoes failed in a row since %2.")
                                    .arg(monitor_.ConsecutiveErrors)
                                    .arg(ClockTime(outage_.FailuresBegan))};
    const bool closing = monitor_.Terminated();
    TThread::Synchronize([&] {
        alert = ReadAlertOptions();
        if (alert)
            evidence = ReadAlertEvidence(monitor_.Window.data());
        if (!closing)
            PostMonitorNotice(notice);
    });
    down_ = true;
    if (alert)
        alerted_ = SendAlert(*alert, monitor_.Address, evidence);
}

void TMonitorAlerts::Recovered()
{
    std::optional<TAlertOptions> mail;
    const bool alerted = alerted_;
    const bool closing = monitor_.Terminated();
    const TMonitorNotice notice{&monitor_, monitor_.Address, TMonitorState::Up,
                                QStringLiteral("%1 answers again").arg(monitor_.Address),
                                QStringLiteral("Down for %1 since %2; %3 echoes lost.")
                                    .arg(DurationText(outage_.FailuresBegan.secsTo(outage_.FirstReply)),
                                         ClockTime(outage_.FailuresBegan))
                                    .arg(outage_.EchoesLost)};
    TThread::Synchronize([&] {
        // One recovery mail for each alert that went out, if still wanted.
        if (alerted) {
            mail = ReadAlertOptions();
            if (mail && !mail->RecoveryMail)
                mail.reset();
        }
        if (!closing)
            PostMonitorNotice(notice);
    });
    if (mail)
        SendRecovery(*mail, monitor_.Address, outage_);
}

} // namespace kelvaro
