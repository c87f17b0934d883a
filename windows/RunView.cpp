#include "windows/RunView.h"

#include "windows/RunOutput.h"
#include "windows/TForm3.h"

namespace kelvaro {

void TRunView::Applied(const TRunState& state, const std::vector<TBoardLine>& lines)
{
    bool figures = false;
    for (const TBoardLine& line : lines) {
        const TRunEvent& event = line.Event;
        QColor color = NormalColor;
        if (line.Tone == TLineTone::Failed)
            color = ErrorColor;
        else if (line.Tone == TLineTone::Slow)
            color = SlowColor;
        if (event.ClearFirst)
            window_.ClearEchoes();
        window_.Output().AddLine(event.At, event.Message, color, event.ClearFirst, state.BufferLines);
        if (line.Note)
            continue;
        window_.ShowEcho(event, state.BufferLines);
        // The closing line changes no figure.
        figures = figures || !event.Finished;
    }
    if (figures)
        window_.Output().SetFigures(state.Shown);
    window_.Output().Show();
}

void TRunView::Ended(const TRunState& state)
{
    (void)state;
    window_.RunEnded();
}

bool TRunView::InView()
{
    return !window_.Output().Covered();
}

} // namespace kelvaro
