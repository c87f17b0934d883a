#include "windows/RunOutput.h"

#include "platform/widgets/Coverage.h"

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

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

// Re-enables screen updates however the insertion ends. Only the text area's
// are held: it is opaque, so it is repainted alone, while the whole output
// would be repainted through its frame and every window beneath it.
class TUpdatesSuspended {
public:
    explicit TUpdatesSuspended(QPlainTextEdit* memo) : memo_(memo) { memo_->viewport()->setUpdatesEnabled(false); }
    ~TUpdatesSuspended()
    {
        memo_->ensureCursorVisible();
        memo_->viewport()->setUpdatesEnabled(true);
    }
    TUpdatesSuspended(const TUpdatesSuspended&) = delete;
    TUpdatesSuspended& operator=(const TUpdatesSuspended&) = delete;

private:
    QPlainTextEdit* memo_;
};

} // namespace

TRunOutput::TRunOutput(QWidget* window, QPlainTextEdit* memo, std::array<QLabel*, 6> labels)
    : coverage_(window), memo_(memo), labels_(labels)
{
}

TRunOutput::~TRunOutput()
{
    StopWaitingForView();
}

void TRunOutput::StopWaitingForView()
{
    QObject::disconnect(waitingForView_);
    waitingForView_ = {};
}

void TRunOutput::AddLine(const QDateTime& at, QString message, QColor color, bool clearFirst, int bufferLines)
{
    if (clearFirst) {
        lines_.clear();
        clear_ = true;
    } else if (!lines_.empty() && lines_.back().keep != bufferLines) {
        // Lines kept to another count: shown first, so that trimming the
        // waiting ones below needs only one count.
        ShowNow();
    }
    lines_.push_back({at, std::move(message), std::move(color), bufferLines});
    Trim();
}

void TRunOutput::Trim()
{
    // A waiting line with more than bufferLines lines after it would be gone
    // by the time they are in: as the second line, or earlier. Only the line
    // that becomes the output's first one stays whatever follows.
    const std::size_t room = std::size_t(std::max(lines_.back().keep, 2)) + 1;
    if (lines_.size() <= room)
        return;
    const std::size_t fixed = clear_ || memo_->document()->isEmpty() ? 1 : 0;
    if (lines_.size() > fixed + room)
        lines_.erase(lines_.begin() + fixed, lines_.end() - room);
}

void TRunOutput::SetFigures(const TRunFigures& figures)
{
    figures_ = figures;
}

void TRunOutput::Show()
{
    if (!Waiting())
        return;
    if (coverage_.Covered()) {
        // Looked at again whenever the windows are arranged anew.
        if (!waitingForView_)
            waitingForView_ = OnArrangementChanged(memo_, [this] { Show(); });
        return;
    }
    ShowNow();
}

void TRunOutput::ShowNow()
{
    StopWaitingForView();
    if (clear_ || !lines_.empty()) {
        TUpdatesSuspended suspended(memo_);
        QTextDocument* document = memo_->document();
        if (clear_)
            memo_->clear();
        clear_ = false;
        // Written through a cursor of the document's own; the output's
        // insertion point is set once, at the end, after the lines are in.
        QTextCursor cursor(document);
        for (const TLine& line : lines_) {
            QTextCharFormat format;
            format.setForeground(line.color);
            const QString text = LineText(line.at, line.message);
            // Each line of a message takes its turn at the trimming: a
            // message of three lines that removed one would leave two more
            // behind at every echo, and the output would grow without end.
            for (qsizetype from = 0; from <= text.size();) {
                qsizetype end = text.indexOf(QLatin1Char('\n'), from);
                if (end < 0)
                    end = text.size();
                if (LineCount(document) >= line.keep)
                    DeleteSecondLine(document);
                cursor.movePosition(QTextCursor::End);
                cursor.beginEditBlock();
                cursor.insertText(text.mid(from, end - from) + QLatin1Char('\n'), format);
                cursor.endEditBlock();
                from = end + 1;
            }
        }
        lines_.clear();
        // An output cursor at the end moves with text inserted there, so it
        // is set only when the user moved it or selected: setting it costs
        // more than a quarter of a line's display.
        const QTextCursor shown = memo_->textCursor();
        if (shown.hasSelection() || shown.position() != cursor.position())
            memo_->setTextCursor(cursor);
    }
    if (figures_) {
        const TRunFigures f = *figures_;
        figures_.reset();
        labels_[0]->setText(QString::number(f.sent));
        labels_[1]->setText(QString::number(f.received));
        labels_[2]->setText(QString::number(f.sent - f.received));
        labels_[3]->setText(MillisecondsText(f.longest));
        labels_[4]->setText(MillisecondsText(f.shortest));
        labels_[5]->setText(MillisecondsText(f.average));
    }
}

void TRunOutput::Drop()
{
    StopWaitingForView();
    lines_.clear();
    clear_ = false;
    figures_.reset();
}

} // namespace kelvaro
