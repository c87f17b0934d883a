#pragma once
// A scroll bar that repaints only when what it shows changes. An output that
// takes a line and drops its second one changes its range twice and ends
// where it began; a plain scroll bar repaints for each change, and its
// drawing costs as much as the new line's.
#include <QRect>
#include <QScrollBar>

#include <optional>

namespace kelvaro {

class TSteadyScrollBar : public QScrollBar {
public:
    explicit TSteadyScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void sliderChange(SliderChange change) override;

private:
    struct TLook {
        QSize size;
        QRect slider;
        bool atMinimum = false;
        bool atMaximum = false;
        bool operator==(const TLook&) const = default;
    };
    TLook Look() const;
    void Settle();

    std::optional<TLook> settled_;
    bool settling_ = false;
};

} // namespace kelvaro
