#include "probe/TMyThread.h"

#include "probe/RunMessages.h"
#include "windows/TForm3.h"
#include "windows/TfrmGrid.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <arpa/inet.h>
#include <cmath>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kelvaro {

namespace {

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

QString Milliseconds(int64_t value)
{
    return QStringLiteral("%1 ms").arg(value);
}

} // namespace

int64_t AverageTrip(int64_t totalTripTime, int64_t packetsReceived)
{
    if (packetsReceived <= 0)
        return 0;
    const double quotient = static_cast<double>(totalTripTime) / static_cast<double>(packetsReceived);
    const double below = std::floor(quotient);
    const double fraction = quotient - below;
    if (fraction > 0.5)
        return static_cast<int64_t>(below) + 1;
    if (fraction < 0.5)
        return static_cast<int64_t>(below);
    return std::fmod(below, 2.0) == 0.0 ? static_cast<int64_t>(below) : static_cast<int64_t>(below) + 1;
}

TMyThread::~TMyThread() = default;

QString TMyThread::ReverseLookup(const QString& address)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    const QByteArray text = address.toLatin1();
    if (inet_pton(AF_INET, text.constData(), &socketAddress.sin_addr) != 1)
        return {};
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0)
        return {};
    return QString::fromUtf8(host);
}

void TMyThread::HandleException()
{
    try {
        throw;
    } catch (const std::exception& e) {
        Message = TerminatingErrorMessage(e);
    } catch (...) {
        TThread::HandleException();
        return;
    }
    Failed = true;
    SynchronizedDisplay();
}

void TMyThread::UpdateDisplay()
{
    // After a failed echo the record still holds the previous reply's time.
    const uint32_t trip = IcmpClient ? IcmpClient->ReplyStatus().MsRoundTripTime : 0;
    const int64_t tripTime = trip;

    ++PacketsSent;
    QChar mark = QLatin1Char('=');
    if (!Failed) {
        ++PacketsReceived;
        TotalTripTime += tripTime;
        if (tripTime > LongestTrip)
            LongestTrip = tripTime;
        if (tripTime < ShortestTrip || (ShortestTrip == 0 && PacketsReceived == 1))
            ShortestTrip = tripTime;
    }

    if (!Window || Terminated())
        return;
    TForm3* window = Window.data();

    {
        QPlainTextEdit* memo = window->TasliMemo1;
        TUpdatesSuspended suspended(memo);
        QTextDocument* document = memo->document();
        if (ClearFirst)
            memo->clear();
        if (LineCount(document) >= BufferLines)
            DeleteSecondLine(document);

        // Written through a cursor of the document's own; the output's
        // insertion point is set once, at the end, after the line is in.
        QTextCursor cursor(document);
        cursor.movePosition(QTextCursor::End);

        QTextCharFormat format;
        if (Failed) {
            format.setForeground(ErrorColor);
            mark = QLatin1Char('!');
        } else if (trip < SlowTime || Finished) {
            format.setForeground(NormalColor);
        } else {
            format.setForeground(SlowColor);
            mark = QLatin1Char('-');
        }
        // A message may carry line breaks ("...\r\nProcess terminated."):
        // each part becomes a line of its own in the same colour.
        QString text = Message;
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        cursor.beginEditBlock();
        cursor.insertText(window->TimeStamp(false) + QLatin1String("- ") + text + QLatin1Char('\n'), format);
        cursor.endEditBlock();
        memo->setTextCursor(cursor);
    }

    if (Finished)
        return;

    window->stPacketsSent->setText(QString::number(PacketsSent));
    window->stPacketsReceived->setText(QString::number(PacketsReceived));
    window->stPacketsLost->setText(QString::number(PacketsSent - PacketsReceived));
    window->stLongestTrip->setText(Milliseconds(LongestTrip));
    window->stShortestTrip->setText(Milliseconds(ShortestTrip));
    window->stAverageTrip->setText(Milliseconds(AverageTrip(TotalTripTime, PacketsReceived)));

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

void TMyThread::SynchronizedDisplay()
{
    Synchronize([this] { UpdateDisplay(); });
}

QString TMyThread::ReadWindowCaption()
{
    QString caption;
    Synchronize([this, &caption] {
        if (Window)
            caption = Window->windowTitle();
    });
    return caption;
}

} // namespace kelvaro
