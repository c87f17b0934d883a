#include "windows/RunView.h"

#include "platform/Thread.h"
#include "platform/widgets/MessageBox.h"
#include "probe/TMyThread.h"
#include "settings/MailTest.h"
#include "settings/TfrmOptions.h"
#include "windows/MonitorHistory.h"
#include "windows/TForm3.h"
#include "windows/TfrmGrid.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

namespace kelvaro {

namespace {

// A display step at most this often per window: about one per repaint.
constexpr qint64 kStepMs = 33;
// The alert's copy of the window: as many lines as fit a glance.
constexpr int kEvidenceLines = 10;

// Lines as the output counts them: the empty block after the last line
// break is not a line.
int LineCount(const QTextDocument* document)
{
    int count = document->blockCount();
    if (document->lastBlock().length() <= 1)
        --count;
    return count;
}

// Removes the second line. Touches only the blocks concerned, so the cost
// does not grow with the number of lines kept.
void DeleteSecondLine(QTextDocument* document)
{
    if (LineCount(document) < 2)
        return;
    const QTextBlock second = document->findBlockByNumber(1);
    QTextCursor cursor(document);
    // Inside an edit block a cursor move does not lay out its line to find
    // its x position; here that was a third of the removal's cost.
    cursor.beginEditBlock();
    if (second.next().isValid()) {
        cursor.setPosition(second.position());
        cursor.setPosition(second.next().position(), QTextCursor::KeepAnchor);
    } else {
        cursor.setPosition(second.position() - 1);
        cursor.setPosition(second.position() + second.length() - 1, QTextCursor::KeepAnchor);
    }
    cursor.removeSelectedText();
    cursor.endEditBlock();
}

// Re-enables screen updates however the insertion ends.
class TUpdatesSuspended {
public:
    explicit TUpdatesSuspended(QPlainTextEdit* memo) : memo_(memo) { memo_->setUpdatesEnabled(false); }
    ~TUpdatesSuspended()
    {
        memo_->ensureCursorVisible();
        memo_->setUpdatesEnabled(true);
    }
    TUpdatesSuspended(const TUpdatesSuspended&) = delete;
    TUpdatesSuspended& operator=(const TUpdatesSuspended&) = delete;

private:
    QPlainTextEdit* memo_;
};

// A line's moment in local time. The offset from UTC is looked up once per
// quarter hour (zones change on such boundaries), not once per line: each
// lookup reads the zone file's state from the disk. Main thread only.
QDateTime LocalTime(const QDateTime& moment)
{
    static qint64 quarterStart = -1;
    static int offsetSeconds = 0;
    constexpr qint64 kQuarterMs = 15 * 60 * 1000;
    const qint64 ms = moment.toMSecsSinceEpoch();
    const qint64 quarter = ms - (ms % kQuarterMs + kQuarterMs) % kQuarterMs;
    if (quarter != quarterStart) {
        offsetSeconds = QDateTime::fromMSecsSinceEpoch(quarter, Qt::LocalTime).offsetFromUtc();
        quarterStart = quarter;
    }
    return QDateTime::fromMSecsSinceEpoch(ms + qint64(offsetSeconds) * 1000, Qt::UTC);
}

QString Milliseconds(int64_t value)
{
    return QStringLiteral("%1 ms").arg(value);
}

} // namespace

TRunView::TRunView(TForm3* window, std::weak_ptr<TMyThread> run, QString historyAddress)
    : window_(window), run_(std::move(run)), historyAddress_(std::move(historyAddress))
{
}

void TRunView::Post(TDisplayLine line)
{
    std::lock_guard guard(lock_);
    if (detached_)
        return;
    // To the history as the echo ends, whatever the main thread is doing; the
    // store only queues it.
    if (line.Echo && !historyAddress_.isEmpty()) {
        if (THistoryStore* store = MonitorHistory())
            store->Add({line.At.toMSecsSinceEpoch(), historyAddress_, line.Echo->Lost, line.Echo->TripMs});
    }
    queue_.push_back(std::move(line));
    if (scheduled_)
        return;
    scheduled_ = true;
    PostToMainThread([view = weak_from_this()] {
        if (const std::shared_ptr<TRunView> self = view.lock())
            self->Flush();
    });
}

void TRunView::Flush()
{
    const qint64 since = lastStep_.isValid() ? lastStep_.elapsed() : kStepMs;
    if (since < kStepMs && window_) {
        ScheduleFlush(static_cast<int>(kStepMs - since));
        return;
    }
    FlushNow();
}

void TRunView::ScheduleFlush(int delayMs)
{
    QTimer::singleShot(delayMs, window_.data(), [view = weak_from_this()] {
        if (const std::shared_ptr<TRunView> self = view.lock())
            self->FlushNow();
    });
}

void TRunView::FlushNow()
{
    std::vector<TDisplayLine> lines;
    {
        std::lock_guard guard(lock_);
        lines.swap(queue_);
        scheduled_ = false;
    }
    if (lines.empty())
        return;
    lastStep_.start();
    for (const TDisplayLine& line : lines)
        UpdateDisplay(line);
}

void TRunView::Detach()
{
    std::lock_guard guard(lock_);
    detached_ = true;
    queue_.clear();
}

void TRunView::UpdateDisplay(const TDisplayLine& line)
{
    const std::shared_ptr<TMyThread> run = run_.lock();
    if (!run)
        return;
    TMyThread& r = *run;
    const int64_t tripTime = line.Trip;

    ++r.PacketsSent;
    QChar mark = QLatin1Char('=');
    if (!line.Failed) {
        ++r.PacketsReceived;
        r.TotalTripTime += tripTime;
        if (tripTime > r.LongestTrip)
            r.LongestTrip = tripTime;
        if (tripTime < r.ShortestTrip || (r.ShortestTrip == 0 && r.PacketsReceived == 1))
            r.ShortestTrip = tripTime;
    }

    {
        std::lock_guard guard(lock_);
        if (detached_)
            return;
    }
    if (!window_)
        return;
    TForm3* window = window_.data();

    {
        QPlainTextEdit* memo = window->TasliMemo1;
        TUpdatesSuspended suspended(memo);
        QTextDocument* document = memo->document();
        if (line.ClearFirst) {
            memo->clear();
            window->ClearEchoes();
        }
        if (LineCount(document) >= r.BufferLines)
            DeleteSecondLine(document);

        // Written through a cursor of the document's own; the output's
        // insertion point is set once, at the end, after the line is in.
        QTextCursor cursor(document);
        cursor.movePosition(QTextCursor::End);

        QTextCharFormat format;
        if (line.Failed) {
            format.setForeground(r.ErrorColor);
            mark = QLatin1Char('!');
        } else if (line.Trip < r.SlowTime || line.Finished) {
            format.setForeground(r.NormalColor);
        } else {
            format.setForeground(r.SlowColor);
            mark = QLatin1Char('-');
        }
        // A message may carry line breaks ("...\r\nProcess terminated."):
        // each part becomes a line of its own in the same colour.
        QString text = line.Message;
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        cursor.beginEditBlock();
        cursor.insertText(FormatTimeStamp(LocalTime(line.At), false) + QLatin1String("- ") + text + QLatin1Char('\n'),
                          format);
        cursor.endEditBlock();
        // An output cursor at the end moves with text inserted there, so it is
        // set only when the user moved it or selected: setting it costs more
        // than a quarter of the step.
        const QTextCursor shown = memo->textCursor();
        if (shown.hasSelection() || shown.position() != cursor.position())
            memo->setTextCursor(cursor);
    }

    window->ShowEcho(line, r.BufferLines);
    if (line.Finished)
        return;

    window->stPacketsSent->setText(QString::number(r.PacketsSent));
    window->stPacketsReceived->setText(QString::number(r.PacketsReceived));
    window->stPacketsLost->setText(QString::number(r.PacketsSent - r.PacketsReceived));
    window->stLongestTrip->setText(Milliseconds(r.LongestTrip));
    window->stShortestTrip->setText(Milliseconds(r.ShortestTrip));
    window->stAverageTrip->setText(Milliseconds(AverageTrip(r.TotalTripTime, r.PacketsReceived)));

    const int row = window->GridRow;
    if (row == 0 || !frmGrid || row >= frmGrid->RowCount())
        return;
    frmGrid->SetCells(colLongestTrip, row, window->stLongestTrip->text());
    frmGrid->SetCells(colShortestTrip, row, window->stShortestTrip->text());
    frmGrid->SetCells(colAverageTrip, row, window->stAverageTrip->text());
    frmGrid->SetCells(
        colPacketsLost, row,
        QStringLiteral("%1 of %2").arg(window->stPacketsLost->text(), window->stPacketsSent->text()));
    frmGrid->SetCells(colLastTrip, row, Milliseconds(tripTime));
    QString trend = frmGrid->Cells(colTrend, row) + mark;
    if (trend.size() > 10)
        trend.remove(0, 1);
    frmGrid->SetCells(colTrend, row, trend);
}

std::optional<TAlertOptions> TRunView::AlertOptions()
{
    if (!frmOptions || !frmOptions->cbxEmailAlert->isChecked())
        return std::nullopt;
    return ReadMailOptions(*frmOptions);
}

TAlertEvidence TRunView::AlertEvidence()
{
    // The line that made the alert due may still wait for its display step.
    FlushNow();
    TAlertEvidence evidence;
    const TForm3* window = window_.data();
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

void TRunView::ShowAlertError(const QString& message)
{
    ShowErrorBox(message);
}

} // namespace kelvaro
