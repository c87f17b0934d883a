#pragma once
// Figures drawn from glyphs looked up once per font. A table of counts and
// trip times repaints its figures every second; laying out each one through
// the text engine shapes it twice (once to measure, once to draw), which is
// most of what such a repaint costs. Figures need no shaping: digits and
// their few signs map one character to one glyph, placed by its advance.
#include <QFont>
#include <QRawFont>
#include <QStringView>

#include <array>

class QPainter;
class QRectF;

namespace kelvaro {

class TFigureGlyphs {
public:
    explicit TFigureGlyphs(const QFont& font);

    const QFont& Font() const { return font_; }
    // Whether every character of `text` is one this draws: digits, the
    // point, the signs and the space, each with a glyph of the font.
    bool Covers(QStringView text) const;
    // The text's width; meaningful where Covers holds.
    qreal Width(QStringView text) const;
    // A line's height in this font.
    qreal Height() const { return height_; }
    // As QPainter::drawText(area, alignment | Qt::TextSingleLine, text) would
    // place it, in the painter's pen; only where Covers holds and the text
    // fits the area.
    void Draw(QPainter& painter, const QRectF& area, Qt::Alignment alignment, QStringView text) const;

private:
    static constexpr char kFirst = ' ';
    static constexpr char kLast = '>';
    static constexpr int kCount = kLast - kFirst + 1;
    static int Slot(QChar c);

    QFont font_;
    QRawFont raw_;
    std::array<quint32, kCount> glyphs_{}; // 0: not drawn by this
    std::array<qreal, kCount> advances_{};
    qreal ascent_ = 0;
    qreal height_ = 0;
};

// The glyphs of `font`, kept for the few fonts a window draws with. Main
// thread; valid until the next call.
const TFigureGlyphs& FigureGlyphs(const QFont& font);

} // namespace kelvaro
