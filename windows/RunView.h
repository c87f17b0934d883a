#pragma once
// A probe window as a viewer of its run on the board: the lines of each
// display step go to the output in their colours, the echoes to the graph
// and export, the figures to the statistics.
#include "board/MonitorBoard.h"

#include <QColor>

namespace kelvaro {

class TForm3;

class TRunView final : public TRunViewer {
public:
    explicit TRunView(TForm3& window) : window_(window) {}

    // The colours of the run's lines, taken from the options as it starts.
    QColor NormalColor, SlowColor, ErrorColor;

    void Applied(const TRunState& state, const std::vector<TBoardLine>& lines) override;
    void Ended(const TRunState& state) override;
    bool InView() override;

private:
    TForm3& window_;
};

} // namespace kelvaro
