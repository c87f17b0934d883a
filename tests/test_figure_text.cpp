// Figures drawn from their glyphs look exactly as the text engine draws them.
#include "platform/widgets/FigureText.h"

#include <QFontDatabase>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

// Draws each text twice onto identical white canvases with the same pen, once through
// QPainter::drawText and once through glyphs.Draw, and demands that the two images match pixel for
// pixel. Drawn supplies the canvas, so only the text drawing passed to it can make a difference.
// The first test crosses the fonts from Fonts with texts, alignments and cells, and Difference
// explains a mismatch. The second checks the strings that Covers must turn down.
QImage Drawn(const QSize& size, const std::function<void(QPainter&)>& draw)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(QColor(20, 40, 160));
    draw(painter);
    return image;
}

// Where two drawings differ, for the failure's message: the first pixel, and
// the shift of the one drawn from glyphs that would make them equal.
std::string Difference(const QImage& drawn, const QImage& expected)
{
    if (drawn == expected)
        return "none";
    std::string text;
    // An entry in text ends both loops, so only the topmost mismatch, leftmost in its row, is
    // reported.
    for (int y = 0; y < drawn.height() && text.empty(); ++y)
        for (int x = 0; x < drawn.width() && text.empty(); ++x)
            if (drawn.pixel(x, y) != expected.pixel(x, y))
                text = "first at " + std::to_string(x) + "," + std::to_string(y);
    // Tries all 25 shifts of up to two pixels each way. If the glyphs landed one pixel too far
    // left, the message gains "equal when moved by 1,0".
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            QImage shifted(drawn.size(), drawn.format());
            // The same white as in Drawn, so the edge that the shift uncovers still matches the
            // background.
            shifted.fill(Qt::white);
            // The temporary painter is destroyed at the end of this statement, so painting has
            // finished before the comparison below.
            QPainter(&shifted).drawImage(dx, dy, drawn);
            if (shifted == expected)
                text += "; equal when moved by " + std::to_string(dx) + "," + std::to_string(dy);
        }
    return text;
}

QList<QFont> Fonts()
{
    QFont plain = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    QFont bold = plain;
    bold.setBold(true);
    QFont large = plain;
    large.setPointSize(15);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSize(11);
    // The display options' family and smallest size, as fontconfig gives it.
    const QFont display(QStringLiteral("Courier New"), 8);
    return {plain, bold, large, fixed, display};
}

TEST(FigureText, FiguresLookAsTheTextEngineDrawsThem)
{
    const char* const texts[] = {"0.05", "1234.56", "100.0", "99999", "3 >", "12 >", "0", "7", "1,234", "50.0 %"};
    const Qt::Alignment alignments[] = {Qt::AlignRight | Qt::AlignVCenter, Qt::AlignLeft | Qt::AlignVCenter,
                                        Qt::AlignHCenter | Qt::AlignVCenter, Qt::AlignRight | Qt::AlignTop,
                                        Qt::AlignLeft | Qt::AlignBottom};
    // Cells of even and odd sizes, not at the origin.
    const QRect cells[] = {{3, 2, 80, 21}, {10, 5, 57, 24}, {0, 0, 101, 30}, {4, 1, 140, 33}};
    for (const QFont& font : Fonts()) {
        const TFigureGlyphs& glyphs = FigureGlyphs(font);
        for (const char* text : texts) {
            const QString figure = QString::fromLatin1(text);
            ASSERT_TRUE(glyphs.Covers(figure)) << text;
            for (Qt::Alignment alignment : alignments)
                for (const QRect& cell : cells) {
                    // A text larger than its cell is cut short by its
                    // drawer before it is drawn.
                    if (glyphs.Width(figure) > cell.width() || glyphs.Height() > cell.height())
                        continue;
                    SCOPED_TRACE(testing::Message() << font.toString().toStdString() << " \"" << text
                                                    << "\" alignment " << int(alignment) << " in " << cell.width()
                                                    << "x" << cell.height());
                    // QRect::right() is left + width - 1, so the cell {3, 2, 80, 21} ends at 82,22
                    // and gets an 86x26 image. The three spare pixels to the right and below also
                    // catch ink that spills out of the cell.
                    const QSize size(cell.right() + 4, cell.bottom() + 4);
                    const QImage expected = Drawn(size, [&](QPainter& painter) {
                        // Only this side sets a font; the glyphs were already obtained for it.
                        painter.setFont(font);
                        painter.drawText(cell, int(alignment) | Qt::TextSingleLine, figure);
                    });
                    const QImage drawn =
                        Drawn(size, [&](QPainter& painter) { glyphs.Draw(painter, cell, alignment, figure); });
                    EXPECT_TRUE(drawn == expected) << Difference(drawn, expected);
                    // Width also decides which cells are skipped above, so it has to agree with
                    // the engine's own advance.
                    EXPECT_DOUBLE_EQ(glyphs.Width(figure), QFontMetricsF(font).horizontalAdvance(figure));
                }
        }
    }
}

TEST(FigureText, TextBeyondFiguresIsLeftToTheTextEngine)
{
    const TFigureGlyphs& glyphs = FigureGlyphs(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    // The last string is a two-byte UTF-8 letter, hence fromUtf8 here.
    for (const char* text : {"(no answer)", "192.0.2.1 [router]", "-1", "1->2", "fe80::1", "\xc3\xa9"})
        EXPECT_FALSE(glyphs.Covers(QString::fromUtf8(text))) << text;
    EXPECT_TRUE(glyphs.Covers(u""));
}

} // namespace
} // namespace kelvaro
