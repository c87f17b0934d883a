// The spin field (reads as typed until the focus leaves) and the colour box.
#include "platform/widgets/ColorBox.h"
#include "platform/widgets/SpinEdit.h"

#include "TestSupport.h"

#include <QApplication>
#include <QLineEdit>
#include <QLocale>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>

using namespace kelvaro;

namespace {

// A field inside a shown window, with a second widget to move the focus to.
class SpinFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        spin = new TSpinEdit(&window);
        spin->SetRange(1, 100);
        spin->SetIncrement(1);
        spin->SetValue(4);
        other = new QLineEdit(&window);
        other->move(0, 40);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        spin->setFocus();
        spin->SetText(QString());
    }
    void LeaveField()
    {
        other->setFocus();
        QApplication::processEvents();
    }

    QWidget window;
    TSpinEdit* spin = nullptr;
    QLineEdit* other = nullptr;
};

TEST_F(SpinFixture, ReadsAsTypedUntilFocusLeavesThenClamps)
{
    struct Case {
        const char* typed;
        int valueWhileTyping;
        const char* textAfterLeaving;
        int valueAfterLeaving;
    };
    const Case cases[] = {
        {"500", 500, "100", 100}, // too high: clamped on leaving
        {"-7", -7, "1", 1},       // too low
        {"0", 0, "1", 1},         {"42", 42, "42", 42},
        {"+17", 17, "+17", 17}, // in range: the text stays as typed
        {"", 1, "", 1},         // empty reads as the minimum and stays empty
        {"1.5", 1, "1.5", 1},   // not a whole number: the minimum, text kept
        {"--3", 1, "--3", 1},     {"99999999999", std::numeric_limits<int>::max(), "100", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        spin->setFocus();
        spin->SetText(QString());
        // The decimal separator of the test's locale is typed as it is.
        QString typed = QString::fromLatin1(c.typed);
        typed.replace(QLatin1Char('.'), spin->locale().decimalPoint());
        QTest::keyClicks(spin, typed);
        EXPECT_EQ(spin->Text(), typed);
        EXPECT_EQ(spin->Value(), c.valueWhileTyping);
        LeaveField();
        QString after = QString::fromLatin1(c.textAfterLeaving);
        after.replace(QLatin1Char('.'), spin->locale().decimalPoint());
        EXPECT_EQ(spin->Text(), after);
        EXPECT_EQ(spin->Value(), c.valueAfterLeaving);
    }
}

TEST_F(SpinFixture, RefusesCharactersOtherThanDigitsSignsAndSeparatorWithABeep)
{
    QSignalSpy refused(spin, &TSpinEdit::CharRefused);
    const QString separator = spin->locale().decimalPoint();
    const QString accepted = QStringLiteral("0123456789+-") + separator;
    for (const QChar c : accepted) {
        spin->SetText(QString());
        QTest::keyClicks(spin, QString(c));
        EXPECT_EQ(spin->Text(), QString(c)) << "accepted " << QString(c).toStdString();
    }
    EXPECT_EQ(refused.count(), 0);

    for (const QChar c : QStringLiteral("aZ e/*x!,.")) {
        if (separator.contains(c))
            continue;
        spin->SetText(QStringLiteral("12"));
        QTest::keyClick(spin, Qt::Key_End);
        const int before = refused.count();
        QTest::keyClicks(spin, QString(c));
        EXPECT_EQ(spin->Text(), QStringLiteral("12")) << "refused " << QString(c).toStdString();
        EXPECT_EQ(refused.count(), before + 1);
    }

    // Editing keys are not typing: Backspace still works, without a beep.
    spin->SetText(QStringLiteral("123"));
    QTest::keyClick(spin, Qt::Key_End);
    const int before = refused.count();
    QTest::keyClick(spin, Qt::Key_Backspace);
    EXPECT_EQ(spin->Text(), QStringLiteral("12"));
    EXPECT_EQ(refused.count(), before);
}

TEST_F(SpinFixture, UpAndDownStepFromTheValueAsTypedAndClamp)
{
    spin->SetRange(1, 1600);
    spin->SetIncrement(100);
    struct Case {
        const char* start;
        Qt::Key key;
        int expected;
    };
    const Case cases[] = {
        {"100", Qt::Key_Up, 200},   {"200", Qt::Key_Down, 100},   {"50", Qt::Key_Down, 1},
        {"1550", Qt::Key_Up, 1600}, {"5000", Qt::Key_Down, 1600}, {"", Qt::Key_Up, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        spin->SetText(QString::fromLatin1(c.start));
        QTest::keyClick(spin, c.key);
        EXPECT_EQ(spin->Value(), c.expected);
        EXPECT_EQ(spin->Text(), QString::number(c.expected));
    }
}

TEST_F(SpinFixture, ArrowButtonsStepByTheIncrement)
{
    spin->SetRange(1, 32768);
    spin->SetIncrement(10);
    spin->SetValue(10);
    QStyleOptionSpinBox option;
    option.initFrom(spin);
    option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
    option.frame = true;
    const QRect up = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, spin);
    const QRect down =
        spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxDown, spin);
    QTest::mouseClick(spin, Qt::LeftButton, {}, up.center());
    EXPECT_EQ(spin->Value(), 20);
    QTest::mouseClick(spin, Qt::LeftButton, {}, down.center());
    QTest::mouseClick(spin, Qt::LeftButton, {}, down.center());
    EXPECT_EQ(spin->Value(), 1); // 20 - 10 - 10 clamps to the minimum
}

TEST(SpinEdit, SetValueClampsToTheRange)
{
    TSpinEdit spin;
    spin.SetRange(100, 25000);
    const struct {
        qint64 set;
        int expected;
    } cases[] = {{5000, 5000},
                 {99, 100},
                 {25001, 25000},
                 {-1, 100},
                 {std::numeric_limits<qint64>::max(), 25000},
                 {std::numeric_limits<qint64>::min(), 100}};
    for (const auto& c : cases) {
        spin.SetValue(c.set);
        EXPECT_EQ(spin.Value(), c.expected) << c.set;
        EXPECT_EQ(spin.Text(), QString::number(c.expected));
    }
}

TEST(SpinEdit, ParsesPlainDecimalWithOptionalSignOnly)
{
    const struct {
        const char* text;
        bool ok;
        qint64 value;
    } cases[] = {
        {"12", true, 12},
        {"+12", true, 12},
        {"-3", true, -3},
        {" 7 ", true, 7},
        {"007", true, 7},
        {"9223372036854775807", true, std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", true, std::numeric_limits<qint64>::min()},
        {"9223372036854775808", false, 0}, // beyond 64 bits
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"abc", false, 0},
        {"1.5", false, 0},
        {"1e3", false, 0},
        {"0x10", false, 0},
        {"1 2", false, 0},
        {"+", false, 0},
        {"--1", false, 0},
        {"1-", false, 0},
    };
    for (const auto& c : cases) {
        qint64 v = -99;
        EXPECT_EQ(TSpinEdit::ParseWholeNumber(QString::fromLatin1(c.text), v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    qint64 v = 0;
    EXPECT_FALSE(TSpinEdit::ParseWholeNumber(QStringLiteral("\u0661\u0662"), v)); // non-ASCII digits
}

TEST(ColorBox, OffersTheFiftyNamedColoursInOrder)
{
    const char* const names[] = {
        "clBlack",
        "clMaroon",
        "clGreen",
        "clOlive",
        "clNavy",
        "clPurple",
        "clTeal",
        "clGray",
        "clSilver",
        "clRed",
        "clLime",
        "clYellow",
        "clBlue",
        "clFuchsia",
        "clAqua",
        "clWhite",
        "clMoneyGreen",
        "clSkyBlue",
        "clCream",
        "clMedGray",
        "clActiveBorder",
        "clActiveCaption",
        "clAppWorkSpace",
        "clBackground",
        "clBtnFace",
        "clBtnHighlight",
        "clBtnShadow",
        "clBtnText",
        "clCaptionText",
        "clGradientActiveCaption",
        "clGradientInactiveCaption",
        "clGrayText",
        "clHighlight",
        "clHighlightText",
        "clHotLight",
        "clInactiveBorder",
        "clInactiveCaption",
        "clInactiveCaptionText",
        "clInfoBk",
        "clInfoText",
        "clMenu",
        "clMenuBar",
        "clMenuHighlight",
        "clMenuText",
        "clScrollBar",
        "cl3DDkShadow",
        "cl3DLight",
        "clWindow",
        "clWindowFrame",
        "clWindowText",
    };
    TColorBox box;
    ASSERT_EQ(box.count(), 50);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(box.itemText(i), QString::fromLatin1(names[i])) << i;
        EXPECT_FALSE(box.itemIcon(i).isNull()) << "swatch of " << names[i];
    }
    EXPECT_FALSE(box.isEditable());
}

TEST(ColorBox, FixedColoursHaveTheirValues)
{
    const struct {
        int position;
        QRgb rgb;
    } cases[] = {{0, 0x000000},  {1, 0x800000},  {8, 0xC0C0C0},  {9, 0xFF0000},  {11, 0xFFFF00},
                 {15, 0xFFFFFF}, {16, 0xC0DCC0}, {17, 0xA6CAF0}, {18, 0xFFFBF0}, {19, 0xA0A0A4}};
    TColorBox box;
    for (const auto& c : cases) {
        box.SetItemIndex(c.position);
        EXPECT_EQ(box.Selected().rgb() & 0xFFFFFF, c.rgb) << c.position;
        // The swatch shows the entry's colour.
        const QImage swatch = box.itemIcon(c.position).pixmap(box.iconSize()).toImage();
        EXPECT_EQ(swatch.pixel(swatch.rect().center()) & 0xFFFFFF, c.rgb) << c.position;
    }
}

TEST(ColorBox, NoPickReadsAsSystemColourZero)
{
    TColorBox box;
    for (const int position : {-1, -5, 50, 60, 1000}) {
        box.SetItemIndex(9);
        box.SetItemIndex(position);
        EXPECT_EQ(box.ItemIndex(), -1) << position;
        EXPECT_EQ(box.Selected(), TColorBox::SystemColor(0)) << position;
        EXPECT_EQ(box.Selected(), TColorBox::ColorAt(44)) << "same as clScrollBar";
    }
}

TEST(ColorBox, SystemColoursFollowThePaletteWhenRead)
{
    const QPalette saved = QApplication::palette();
    TColorBox box;
    box.SetItemIndex(32); // clHighlight
    QPalette changed = saved;
    changed.setColor(QPalette::Active, QPalette::Highlight, QColor(0x12, 0x34, 0x56));
    changed.setColor(QPalette::Active, QPalette::Base, QColor(0x65, 0x43, 0x21));
    QApplication::setPalette(changed);
    QApplication::processEvents();
    EXPECT_EQ(box.Selected(), QColor(0x12, 0x34, 0x56));
    EXPECT_EQ(TColorBox::ColorAt(47), QColor(0x65, 0x43, 0x21)); // clWindow
    const QImage swatch = box.itemIcon(32).pixmap(box.iconSize()).toImage();
    EXPECT_EQ(QColor(swatch.pixel(swatch.rect().center())), QColor(0x12, 0x34, 0x56));
    QApplication::setPalette(saved);
    // Every system entry resolves to a valid colour.
    for (int i = 20; i < 50; ++i)
        EXPECT_TRUE(TColorBox::ColorAt(i).isValid()) << i;
}

} // namespace
