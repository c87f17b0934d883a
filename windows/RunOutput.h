#pragma once
// A probe window's output and statistics on their way to the screen. A
// window that is wholly covered (a monitor among hundreds) keeps its new
// lines here instead of laying them out, which is most of a line's cost;
// they are shown, in order and with the same result, as soon as any part of
// the window comes into view or anything reads the output. Main thread.
#include "board/MonitorBoard.h"
#include "board/RunLines.h"
#include "platform/widgets/Coverage.h"

#include <QColor>
#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QWidget;

namespace kelvaro {

class TRunOutput {
public:
    // labels: sent, received, lost, longest, shortest, average.
    TRunOutput(QWidget* window, QPlainTextEdit* memo, std::array<QLabel*, 6> labels);
    ~TRunOutput();
    TRunOutput(const TRunOutput&) = delete;
    TRunOutput& operator=(const TRunOutput&) = delete;

    // A run's line of the moment at and its message, in its colour, after
    // the output is emptied if clearFirst. With bufferLines lines there, the
    // second line goes first, for each line of a message of several: the
    // first line stays. The text is made when the line is shown: most lines
    // of a covered window never are.
    void AddLine(const QDateTime& at, QString message, QColor color, bool clearFirst, int bufferLines);
    void SetFigures(const TRunFigures& figures);
    // Shows what waits, unless the window is wholly covered.
    void Show();
    // Shows what waits, covered or not: before anything reads the output.
    void ShowNow();
    // Forgets what waits: the program is ending and nothing more is seen.
    void Drop();

    bool Covered() { return coverage_.Covered(); }
    bool Waiting() const { return clear_ || !lines_.empty() || figures_.has_value(); }

private:
    struct TLine {
        QDateTime at;
        QString message;
        QColor color;
        int keep = 0;
    };
    void Trim();
    void StopWaitingForView();

    TCoverage coverage_;
    QPlainTextEdit* memo_;
    std::array<QLabel*, 6> labels_;
    std::deque<TLine> lines_;
    bool clear_ = false;
    std::optional<TRunFigures> figures_;
    QMetaObject::Connection waitingForView_; // while covered with lines to show
};

} // namespace kelvaro
