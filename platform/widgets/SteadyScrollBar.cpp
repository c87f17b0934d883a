#include "platform/widgets/SteadyScrollBar.h"

#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>

namespace kelvaro {

TSteadyScrollBar::TSteadyScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent)
{
}

TSteadyScrollBar::TLook TSteadyScrollBar::Look() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {size(), style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
            value() <= minimum(), value() >= maximum()};
}

void TSteadyScrollBar::sliderChange(SliderChange change)
{
    if (change == SliderOrientationChange) {
        settled_.reset();
        QScrollBar::sliderChange(change);
        return;
    }
    // Whether the look changed is known once the changes of this turn of the
    // event loop are all in.
    if (settling_)
        return;
    settling_ = true;
    QTimer::singleShot(0, this, [this] { Settle(); });
}

// The look of the last settle is on screen, or its repaint is on its way.
void TSteadyScrollBar::Settle()
{
    settling_ = false;
    const TLook look = Look();
    if (settled_ && look == *settled_)
        return;
    settled_ = look;
    update();
}

} // namespace kelvaro
