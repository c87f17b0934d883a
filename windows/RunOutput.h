#pragma once
// A probe window's output and statistics on their way to the screen. A
// window that is wholly covered (a monitor among hundreds) keeps its new
// lines here instead of laying them out, which is most of a line's cost;
// they are shown, in order and with the same result, as soon as any part of
// the window comes into view or anything reads the output. Main thread.
#include "platform/widgets/Coverage.h"

#include <QColor>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QWidget;

namespace kelvaro {

// A trip time as the statistics and the grid show it.
QString MillisecondsText(int64_t value);

struct TRunFigures {
    int64_t sent = 0;
    int64_t received = 0;
    int64_t longest = 0;
    int64_t shortest = 0;
    int64_t average = 0;
};

class TRunOutput {
public:
    // labels: sent, received, lost, longest, shortest, average.
    TRunOutput(QWidget* window, QPlainTextEdit* memo, std::array<QLabel*, 6> labels);
    ~TRunOutput();
    TRunOutput(const TRunOutput&) = delete;
    TRunOutput& operator=(const TRunOutput&) = delete;

    // A line in its colour, after the output is emptied if clearFirst. With
    // bufferLines lines there, the second line goes first: the first line
    // stays.
    void AddLine(QString text, QColor color, bool clearFirst, int bufferLines);
    void SetFigures(const TRunFigures& figures);
    // Shows what waits, unless the window is wholly covered.
    void Show();
    // Shows what waits, covered or not: before anything reads the output.
    void ShowNow();

    bool Waiting() const { return clear_ || !lines_.empty() || figures_.has_value(); }

private:
    struct TLine {
        QString text;
        QColor color;
        int keep = 0;
    };
    void Trim();

    TCoverage coverage_;
    QPlainTextEdit* memo_;
    std::array<QLabel*, 6> labels_;
    std::vector<TLine> lines_;
    bool clear_ = false;
    std::optional<TRunFigures> figures_;
};

} // namespace kelvaro
