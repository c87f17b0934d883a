#pragma once
// Whole numbers as the program reads them, from a field as typed and from the
// settings document alike: plain decimal with one optional sign.
#include <QString>

namespace kelvaro {

// Surrounding blanks ignored; false when the text is not such a number or does
// not fit in 64 bits.
bool ParseWholeNumber(const QString& text, qint64& value);

// The text's number, held to the range of int; fallback when it is not a number.
int WholeNumberValue(const QString& text, int fallback);

} // namespace kelvaro
