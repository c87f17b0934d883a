#include "platform/widgets/SpinEdit.h"

#include "platform/WholeNumber.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <algorithm>
#include <limits>

namespace kelvaro {

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent)
{
    // The base class's correction would replace text it cannot interpret; here the
    // text stays as typed and only an out-of-range number is clamped on leaving.
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setKeyboardTracking(true);
    SetValue(0);
}

bool TSpinEdit::ParseWholeNumber(const QString& text, qint64& value)
{
    return kelvaro::ParseWholeNumber(text, value);
}

int TSpinEdit::Value() const
{
    return WholeNumberValue(text(), minValue_);
}

int TSpinEdit::Clamp(qint64 value) const
{
    const qint64 low = maxValue_ == minValue_ ? std::numeric_limits<int>::min() : minValue_; // no range set
    const qint64 high = maxValue_ == minValue_ ? std::numeric_limits<int>::max() : maxValue_;
    return static_cast<int>(std::clamp(value, low, high));
}

void TSpinEdit::SetValue(qint64 value)
{
    SetText(QString::number(Clamp(value)));
}

void TSpinEdit::SetText(const QString& text)
{
    lineEdit()->setText(text);
}

void TSpinEdit::SetRange(int minValue, int maxValue)
{
    minValue_ = minValue;
    maxValue_ = qMax(minValue, maxValue);
}

void TSpinEdit::stepBy(int steps)
{
    SetValue(qint64(Value()) + qint64(steps) * increment_);
    selectAll();
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const
{
    if (isReadOnly())
        return StepNone;
    return StepUpEnabled | StepDownEnabled;
}

bool TSpinEdit::IsAcceptedChar(QChar c) const
{
    if (c.isDigit() && c.unicode() < 128)
        return true;
    if (c == QLatin1Char('+') || c == QLatin1Char('-'))
        return true;
    const QString sep = locale().decimalPoint();
    return sep.size() == 1 && c == sep.at(0);
}

void TSpinEdit::keyPressEvent(QKeyEvent* event)
{
    const QString typed = event->text();
    // Control characters (Backspace, Tab, Enter, Esc...) and shortcuts are not typing.
    const bool isTyping = !typed.isEmpty() && typed.at(0).unicode() >= 32 && typed.at(0) != QChar(0x7F) &&
                          !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (isTyping) {
        for (const QChar c : typed) {
            if (!IsAcceptedChar(c)) {
                QApplication::beep();
                emit CharRefused(c);
                event->accept();
                return;
            }
        }
    }
    QAbstractSpinBox::keyPressEvent(event);
}

void TSpinEdit::focusOutEvent(QFocusEvent* event)
{
    // Only a number outside the range is rewritten; other text (even empty) stays as typed.
    const int v = Value();
    if (Clamp(v) != v)
        SetValue(v);
    QAbstractSpinBox::focusOutEvent(event);
}

} // namespace kelvaro
