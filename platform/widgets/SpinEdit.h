#pragma once
// A whole-number field with up and down arrows that reads as typed until the
// focus leaves it (QSpinBox refuses out-of-range typing instead).
#include <QAbstractSpinBox>

namespace kelvaro {

class TSpinEdit : public QAbstractSpinBox {
    Q_OBJECT
public:
    explicit TSpinEdit(QWidget* parent = nullptr);

    // The text read as a decimal whole number with an optional sign, out of range or
    // not; text that is not a whole number reads as the minimum.
    int Value() const;
    // Clamps to the range and shows the result.
    void SetValue(qint64 value);

    int MinValue() const { return minValue_; }
    int MaxValue() const { return maxValue_; }
    void SetRange(int minValue, int maxValue);
    int Increment() const { return increment_; }
    void SetIncrement(int increment) { increment_ = increment; }

    // The text as typed (the store keeps some fields in this form).
    QString Text() const { return text(); }
    void SetText(const QString& text);

    int Clamp(qint64 value) const;

    // Decimal whole number with an optional sign, surrounding blanks ignored; false when
    // the text is not one or does not fit in 64 bits.
    static bool ParseWholeNumber(const QString& text, qint64& value);

    void stepBy(int steps) override;

signals:
    // A typed character was refused (after the beep).
    void CharRefused(QChar c);

protected:
    StepEnabled stepEnabled() const override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool IsAcceptedChar(QChar c) const;

    int minValue_ = 0;
    int maxValue_ = 100;
    int increment_ = 1;
};

} // namespace kelvaro
