#include "windows/PathCellDelegate.h"

#include "platform/widgets/FigureText.h"

#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace kelvaro {

namespace {

// A cell neither selected nor under the mouse, with no background of its own.
bool IsPlain(const QStyleOptionViewItem& cell)
{
    return !(cell.state & (QStyle::State_Selected | QStyle::State_MouseOver)) &&
           cell.backgroundBrush.style() == Qt::NoBrush && !(cell.features & QStyleOptionViewItem::Alternate);
}

// Whether the style leaves a plain cell's panel blank, as Qt's own styles
// do: asked once per style by drawing one, since asking at every cell costs
// a third of the cell's drawing (the style works out its colours each time).
bool PlainPanelIsBlank(const QStyle* style, const QStyleOptionViewItem& cell, const QWidget* widget)
{
    static QPointer<const QStyle> asked;
    static bool blank = false;
    if (asked != style) {
        QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QStyleOptionViewItem sample = cell;
        sample.rect = image.rect();
        {
            QPainter painter(&image);
            style->drawPrimitive(QStyle::PE_PanelItemViewItem, &sample, &painter, widget);
        }
        blank = std::all_of(reinterpret_cast<const QRgb*>(image.constBits()),
                            reinterpret_cast<const QRgb*>(image.constBits()) + image.width() * image.height(),
                            [](QRgb pixel) { return pixel == 0; });
        asked = style;
    }
    return blank;
}

} // namespace

QStyleOptionViewItem TPathTextDelegate::PaintPanel(QPainter* painter, const QStyleOptionViewItem& option,
                                                   const QModelIndex& index) const
{
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    const QWidget* widget = option.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    if (!IsPlain(cell) || !PlainPanelIsBlank(style, cell, widget))
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &cell, painter, widget);
    return cell;
}

void TPathTextDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const
{
    const QStyleOptionViewItem cell = PaintPanel(painter, option, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    if (!cell.text.isEmpty()) {
        // The margins the style leaves beside an item's text.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const QRect area = cell.rect.adjusted(margin, 0, -margin, 0);
        const QPalette::ColorGroup group = !(cell.state & QStyle::State_Enabled) ? QPalette::Disabled
                                           : cell.state & QStyle::State_Active   ? QPalette::Normal
                                                                                 : QPalette::Inactive;
        const bool selected = cell.state & QStyle::State_Selected;
        painter->save();
        painter->setPen(cell.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        const TFigureGlyphs& figures = FigureGlyphs(cell.font);
        if (figures.Covers(cell.text) && figures.Width(cell.text) <= area.width() &&
            figures.Height() <= area.height()) {
            figures.Draw(*painter, area, cell.displayAlignment, cell.text);
        } else {
            const QString text = cell.fontMetrics.horizontalAdvance(cell.text) > area.width()
                                     ? cell.fontMetrics.elidedText(cell.text, cell.textElideMode, area.width())
                                     : cell.text;
            painter->setFont(cell.font);
            painter->drawText(area, int(cell.displayAlignment) | Qt::TextSingleLine, text);
        }
        painter->restore();
    }
    if (cell.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(cell);
        focus.rect = style->subElementRect(QStyle::SE_ItemViewItemFocusRect, &cell, widget);
        focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
}

} // namespace kelvaro
