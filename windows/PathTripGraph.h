#pragma once
// The path window's small graph per hop: its recent echoes as thin bars,
// newest on the right, as many as the column holds. A bar's height is its
// trip against the hop's highest one in view; a lost echo is a full bar in
// the error colour, a slow trip takes the slow colour.
#include "windows/PathCellDelegate.h"

namespace kelvaro {

class TTripRing;
struct TPathDisplay;

// Pixels per echo: a bar of two and a gap of one.
inline constexpr int kTripBarStep = 3;
// The column's width for this many bars.
int TripGraphWidth(int bars);

// Draws the trips into `area`; `bars` is the colour of answered trips that
// are not slow (the text colour, or the highlighted text's on a selected row).
void PaintTripGraph(QPainter& painter, const QRect& area, const TTripRing& trips, const TPathDisplay& display,
                    const QColor& bars);

// The delegate of TPathModel's graph column: the text cells' background,
// the graph on it.
class TTripGraphDelegate : public TPathTextDelegate {
    Q_OBJECT
public:
    using TPathTextDelegate::TPathTextDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace kelvaro
