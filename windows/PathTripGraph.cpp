#include "windows/PathTripGraph.h"

#include "graph/GraphAxis.h"
#include "windows/PathModel.h"

#include <QApplication>
#include <QPainter>

#include <algorithm>
#include <vector>

namespace kelvaro {

namespace {

// Space kept free around the bars inside the cell.
constexpr int kMarginX = 3;
constexpr int kMarginY = 2;
constexpr int kBarWidth = kTripBarStep - 1;

} // namespace

int TripGraphWidth(int bars)
{
    return bars * kTripBarStep + 2 * kMarginX;
}

void PaintTripGraph(QPainter& painter, const QRect& area, const TTripRing& trips, const TPathDisplay& display,
                    const QColor& bars)
{
    const int shown = std::min(trips.Size(), (area.width() + 1) / kTripBarStep);
    if (shown <= 0 || area.height() <= 0)
        return;
    const int first = trips.Size() - shown;
    uint32_t largest = 0;
    for (int i = first; i < trips.Size(); ++i)
        if (!trips.LostAt(i))
            largest = std::max(largest, trips.TripAt(i));
    // A round top above the highest trip, as the latency graph's axis has: a
    // loopback hop's few microseconds stay low bars, not a scale of nothing.
    const double top = NiceScale(largest, 4).top;
    std::vector<QRect> normal, slow, lost;
    normal.reserve(std::size_t(shown));
    int x = area.right() + 1 - shown * kTripBarStep + 1;
    for (int i = first; i < trips.Size(); ++i, x += kTripBarStep) {
        if (trips.LostAt(i)) {
            lost.emplace_back(x, area.top(), kBarWidth, area.height());
            continue;
        }
        const uint32_t trip = trips.TripAt(i);
        const int height = std::clamp(int(trip / top * area.height() + 0.5), 1, area.height());
        // Slow as the output lines count it: whole milliseconds, rounded down.
        const bool isSlow = display.Slow.isValid() && trip / 1000 >= display.SlowTimeMs;
        (isSlow ? slow : normal).emplace_back(x, area.bottom() + 1 - height, kBarWidth, height);
    }
    const std::pair<const std::vector<QRect>&, QColor> layers[] = {
        {normal, bars},
        {slow, display.Slow},
        {lost, display.Error.isValid() ? display.Error : QColor(Qt::red)}};
    painter.save();
    painter.setPen(Qt::NoPen);
    for (const auto& [rects, color] : layers) {
        if (rects.empty())
            continue;
        painter.setBrush(color);
        painter.drawRects(rects.data(), int(rects.size()));
    }
    painter.restore();
}

void TTripGraphDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const
{
    const auto* model = qobject_cast<const TPathModel*>(index.model());
    if (!model || index.row() >= model->rowCount()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    PaintPanel(painter, option, index);
    const bool selected = option.state & QStyle::State_Selected;
    const TPathDisplay& display = model->Display();
    QColor bars = selected ? option.palette.color(QPalette::HighlightedText) : display.Normal;
    if (!bars.isValid())
        bars = option.palette.color(QPalette::Text);
    PaintTripGraph(*painter, option.rect.adjusted(kMarginX, kMarginY, -kMarginX, -kMarginY),
                   model->Figures().Hops()[std::size_t(index.row())].Recent, display, bars);
}

QSize TTripGraphDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    (void)index;
    // As high as a line of text; no text to measure, so it costs nothing per row.
    return {TripGraphWidth(1), option.fontMetrics.height() + 2 * kMarginY};
}

} // namespace kelvaro
