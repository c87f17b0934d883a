#include "platform/widgets/FigureText.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QRectF>
#include <QVarLengthArray>

#include <deque>

namespace kelvaro {

namespace {

// Characters that never join or kern with a neighbour in a figure: no
// minus or plus, which some fonts join with ">" into an arrow.
constexpr QStringView kFigureCharacters = u"0123456789., >%";

} // namespace

int TFigureGlyphs::Slot(QChar c)
{
    const char16_t u = c.unicode();
    return u >= kFirst && u <= kLast ? int(u - kFirst) : -1;
}

TFigureGlyphs::TFigureGlyphs(const QFont& font) : font_(font), raw_(QRawFont::fromFont(font))
{
    if (!raw_.isValid())
        return;
    const QFontMetricsF metrics(font);
    ascent_ = metrics.ascent();
    height_ = metrics.height();
    for (QChar c : kFigureCharacters) {
        const QList<quint32> glyph = raw_.glyphIndexesForString(QString(c));
        if (glyph.size() != 1 || glyph[0] == 0)
            continue;
        const QList<QPointF> advance = raw_.advancesForGlyphIndexes(glyph);
        if (advance.size() != 1)
            continue;
        glyphs_[std::size_t(Slot(c))] = glyph[0];
        advances_[std::size_t(Slot(c))] = advance[0].x();
    }
}

bool TFigureGlyphs::Covers(QStringView text) const
{
    for (QChar c : text) {
        const int slot = Slot(c);
        if (slot < 0 || glyphs_[std::size_t(slot)] == 0)
            return false;
    }
    return true;
}

qreal TFigureGlyphs::Width(QStringView text) const
{
    qreal width = 0;
    for (QChar c : text)
        width += advances_[std::size_t(Slot(c))];
    return width;
}

void TFigureGlyphs::Draw(QPainter& painter, const QRectF& area, Qt::Alignment alignment, QStringView text) const
{
    if (text.isEmpty())
        return;
    QVarLengthArray<quint32, 16> glyphs;
    QVarLengthArray<QPointF, 16> positions;
    qreal x = 0;
    for (QChar c : text) {
        const auto slot = std::size_t(Slot(c));
        glyphs.append(glyphs_[slot]);
        positions.append(QPointF(x, 0));
        x += advances_[slot];
    }
    qreal left = area.left();
    if (alignment & Qt::AlignRight)
        left = area.right() - x;
    else if (alignment & Qt::AlignHCenter)
        left = area.left() + (area.width() - x) / 2;
    qreal top = area.top();
    if (alignment & Qt::AlignBottom)
        top = area.bottom() - height_;
    else if (alignment & Qt::AlignVCenter)
        top = area.top() + (area.height() - height_) / 2;
    QGlyphRun run;
    run.setRawFont(raw_);
    run.setRawData(glyphs.constData(), positions.constData(), int(glyphs.size()));
    painter.drawGlyphRun(QPointF(left, top + ascent_), run);
}

const TFigureGlyphs& FigureGlyphs(const QFont& font)
{
    // A window draws with its font and the bold face of it; a few more
    // cover a change of the display options without looking up anew.
    static std::deque<TFigureGlyphs> kept;
    for (const TFigureGlyphs& glyphs : kept)
        if (glyphs.Font() == font)
            return glyphs;
    if (kept.size() >= 8)
        kept.pop_back();
    kept.emplace_front(font);
    return kept.front();
}

} // namespace kelvaro
