#include "probe/AlertOptions.h"

#include "platform/Error.h"
#include "platform/Thread.h"
#include "platform/widgets/MessageBox.h"
#include "settings/MailTest.h"
#include "settings/TfrmOptions.h"
#include "windows/TForm3.h"
#include "windows/TfrmGrid.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>

#include <functional>

namespace kelvaro {

namespace {

// The alert's copy of the window: as many lines as fit a glance.
constexpr int kEvidenceLines = 10;

bool Reported(const std::function<void()>& send)
{
    QString failure;
    try {
        send();
        return true;
    } catch (const EError& e) {
        failure = ErrorMessage(e);
    }
    try {
        TThread::Synchronize([&failure] { ShowErrorBox(failure); });
    } catch (...) {
        // The box is the alert's only report; a failure to show it must not
        // reach the monitor, so it goes to the log.
        qCCritical(lcThread) << "cannot show the alert's error box:" << failure << CurrentErrorText();
    }
    return false;
}

} // namespace

std::optional<TAlertOptions> ReadAlertOptions()
{
    if (!frmOptions || !frmOptions->cbxEmailAlert->isChecked())
        return std::nullopt;
    return ReadMailOptions(*frmOptions);
}

TAlertEvidence ReadAlertEvidence(const TForm3* window)
{
    TAlertEvidence evidence;
    if (!window)
        return evidence;
    const QTextDocument* document = window->TasliMemo1->document();
    QTextBlock block = document->lastBlock();
    // The empty block after the last line break is not a line.
    if (block.isValid() && block.text().isEmpty())
        block = block.previous();
    for (; block.isValid() && evidence.Lines.size() < kEvidenceLines; block = block.previous())
        evidence.Lines.prepend(block.text());

    const int row = window->GridRow;
    if (row == 0 || !frmGrid || row >= frmGrid->RowCount())
        return evidence;
    for (int column = colLongestTrip; column <= colTrend; ++column)
        evidence.Figures.append(frmGrid->Cells(column, 0) + QStringLiteral(": ") +
                                frmGrid->Cells(column, row));
    return evidence;
}

bool SendAlert(const TAlertOptions& options, const QString& monitoredAddress, const TAlertEvidence& evidence)
{
    return Reported([&] { SendAlertMail(options, monitoredAddress, evidence); });
}

bool SendRecovery(const TAlertOptions& options, const QString& monitoredAddress, const TOutage& outage)
{
    return Reported([&] { SendRecoveryMail(options, monitoredAddress, outage); });
}

} // namespace kelvaro
