#pragma once
// The path window's text cells, drawn in one pass: the style's own item
// drawing lays each cell's text out several times to place it (for a check
// box and an icon these cells never have), and the table repaints its
// figures at every cycle.
#include <QStyledItemDelegate>

namespace kelvaro {

class TPathTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The cell's background and selection as the style draws them, then its
    // text on one line, cut short with an ellipsis where it does not fit.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

protected:
    // The cell's background and selection as the style draws every item's;
    // returns the cell's options with the model's data.
    QStyleOptionViewItem PaintPanel(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const;
};

} // namespace kelvaro
