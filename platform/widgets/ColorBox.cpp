#include "platform/widgets/ColorBox.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <array>

namespace kelvaro {

namespace {

// An entry is either a fixed colour or a system colour by its Windows index.
struct TColorEntry {
    const char* name;
    QRgb rgb;
    int systemIndex; // -1: fixed colour rgb
};

constexpr int kFixed = -1;

const std::array<TColorEntry, TColorBox::kColorCount> kColorList{{
    {"clBlack", 0x000000, kFixed},
    {"clMaroon", 0x800000, kFixed},
    {"clGreen", 0x008000, kFixed},
    {"clOlive", 0x808000, kFixed},
    {"clNavy", 0x000080, kFixed},
    {"clPurple", 0x800080, kFixed},
    {"clTeal", 0x008080, kFixed},
    {"clGray", 0x808080, kFixed},
    {"clSilver", 0xC0C0C0, kFixed},
    {"clRed", 0xFF0000, kFixed},
    {"clLime", 0x00FF00, kFixed},
    {"clYellow", 0xFFFF00, kFixed},
    {"clBlue", 0x0000FF, kFixed},
    {"clFuchsia", 0xFF00FF, kFixed},
    {"clAqua", 0x00FFFF, kFixed},
    {"clWhite", 0xFFFFFF, kFixed},
    {"clMoneyGreen", 0xC0DCC0, kFixed},
    {"clSkyBlue", 0xA6CAF0, kFixed},
    {"clCream", 0xFFFBF0, kFixed},
    {"clMedGray", 0xA0A0A4, kFixed},
    {"clActiveBorder", 0, 10},
    {"clActiveCaption", 0, 2},
    {"clAppWorkSpace", 0, 12},
    {"clBackground", 0, 1},
    {"clBtnFace", 0, 15},
    {"clBtnHighlight", 0, 20},
    {"clBtnShadow", 0, 16},
    {"clBtnText", 0, 18},
    {"clCaptionText", 0, 9},
    {"clGradientActiveCaption", 0, 27},
    {"clGradientInactiveCaption", 0, 28},
    {"clGrayText", 0, 17},
    {"clHighlight", 0, 13},
    {"clHighlightText", 0, 14},
    {"clHotLight", 0, 26},
    {"clInactiveBorder", 0, 11},
    {"clInactiveCaption", 0, 3},
    {"clInactiveCaptionText", 0, 19},
    {"clInfoBk", 0, 24},
    {"clInfoText", 0, 23},
    {"clMenu", 0, 4},
    {"clMenuBar", 0, 30},
    {"clMenuHighlight", 0, 29},
    {"clMenuText", 0, 7},
    {"clScrollBar", 0, 0},
    {"cl3DDkShadow", 0, 21},
    {"cl3DLight", 0, 22},
    {"clWindow", 0, 5},
    {"clWindowFrame", 0, 6},
    {"clWindowText", 0, 8},
}};

// The desktop's system colours by Windows index. Where the palette has a role for the
// same purpose it is used; window-manager colours (captions, borders, the desktop) have
// no role in a Qt palette and keep the Windows defaults.
struct TSystemColor {
    bool fromPalette;
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
    QRgb fixed;
};

constexpr TSystemColor Role(QPalette::ColorRole role, QPalette::ColorGroup group = QPalette::Active)
{
    return {true, group, role, 0};
}
constexpr TSystemColor Fixed(QRgb rgb)
{
    return {false, QPalette::Active, QPalette::NoRole, rgb};
}

const std::array<TSystemColor, 31> kSystemColors{{
    /* 0 scroll bar */ Fixed(0xC8C8C8),
    /* 1 desktop */ Fixed(0x000000),
    /* 2 active caption */ Fixed(0x99B4D1),
    /* 3 inactive caption */ Fixed(0xBFCDDB),
    /* 4 menu */ Role(QPalette::Window),
    /* 5 window */ Role(QPalette::Base),
    /* 6 window frame */ Fixed(0x646464),
    /* 7 menu text */ Role(QPalette::WindowText),
    /* 8 window text */ Role(QPalette::Text),
    /* 9 caption text */ Fixed(0x000000),
    /* 10 active border */ Fixed(0xB4B4B4),
    /* 11 inactive border */ Fixed(0xF4F7FC),
    /* 12 MDI workspace: QMdiArea paints its background with Dark */ Role(QPalette::Dark),
    /* 13 highlight */ Role(QPalette::Highlight),
    /* 14 highlight text */ Role(QPalette::HighlightedText),
    /* 15 button face */ Role(QPalette::Button),
    /* 16 button shadow */ Role(QPalette::Dark),
    /* 17 gray text */ Role(QPalette::Text, QPalette::Disabled),
    /* 18 button text */ Role(QPalette::ButtonText),
    /* 19 inactive caption text */ Fixed(0x000000),
    /* 20 button highlight */ Role(QPalette::Light),
    /* 21 3D dark shadow */ Role(QPalette::Shadow),
    /* 22 3D light */ Role(QPalette::Midlight),
    /* 23 tooltip text */ Role(QPalette::ToolTipText),
    /* 24 tooltip background */ Role(QPalette::ToolTipBase),
    /* 25 (unused) */ Fixed(0xB5B5B5),
    /* 26 hot-track (links) */ Role(QPalette::Link),
    /* 27 gradient active caption */ Fixed(0xB9D1EA),
    /* 28 gradient inactive caption */ Fixed(0xD7E4F2),
    /* 29 menu highlight */ Role(QPalette::Highlight),
    /* 30 menu bar */ Role(QPalette::Window),
}};

} // namespace

TColorBox::TColorBox(QWidget* parent) : QComboBox(parent)
{
    setEditable(false);
    for (int i = 0; i < kColorCount; ++i)
        addItem(ColorName(i));
    PaintSwatches();
}

QString TColorBox::ColorName(int position)
{
    if (position < 0 || position >= kColorCount)
        return {};
    return QString::fromLatin1(kColorList[position].name);
}

QColor TColorBox::SystemColor(int index)
{
    if (index < 0 || index >= int(kSystemColors.size()))
        return QColor(Qt::black);
    const TSystemColor& s = kSystemColors[index];
    if (!s.fromPalette)
        return QColor::fromRgb(s.fixed);
    return QApplication::palette().color(s.group, s.role);
}

QColor TColorBox::ColorAt(int position)
{
    if (position < 0 || position >= kColorCount)
        return SystemColor(0);
    const TColorEntry& e = kColorList[position];
    return e.systemIndex == kFixed ? QColor::fromRgb(e.rgb) : SystemColor(e.systemIndex);
}

QColor TColorBox::Selected() const
{
    return ColorAt(currentIndex());
}

void TColorBox::SetItemIndex(int index)
{
    setCurrentIndex(index >= 0 && index < count() ? index : -1);
}

void TColorBox::PaintSwatches()
{
    const int side = qMax(8, fontMetrics().height() - 4);
    setIconSize(QSize(side, side));
    for (int i = 0; i < count() && i < kColorCount; ++i) {
        QPixmap swatch(side, side);
        swatch.fill(ColorAt(i));
        QPainter p(&swatch);
        p.setPen(Qt::black);
        p.drawRect(0, 0, side - 1, side - 1);
        setItemIcon(i, QIcon(swatch));
    }
}

void TColorBox::changeEvent(QEvent* event)
{
    QComboBox::changeEvent(event);
    // System colours follow the palette; redraw their swatches when it changes.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        PaintSwatches();
}

} // namespace kelvaro
