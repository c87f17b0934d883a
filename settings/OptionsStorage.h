#pragma once
// The "Options" section of the settings document: load into and store from the
// options dialog's controls, and the scrambled form of the SMTP password.
#include <QString>
#include <cstdint>

namespace kelvaro {

class TfrmOptions;
class TSettingsDocument;

// Sets the controls from the section. The 22 elements end silently at the first missing or
// unreadable one; the options added after them are each read on their own. Never throws and
// never reports anything.
void LoadOptions(TfrmOptions& options, TSettingsDocument& doc);

// Rebuilds the section from the controls and writes the document. The document is
// written even when building the section failed; that error is then rethrown.
void StoreOptions(TfrmOptions& options, TSettingsDocument& doc);

// Shows the dialog modally; stores on OK, reloads on any other result.
void ExecuteOptionsCommand(TfrmOptions& options, TSettingsDocument& doc);

// The password's stored form: UTF-8 bytes scrambled with a 16-bit running key, in Base64.
QString ScramblePassword(const QString& text, uint16_t startKey);
// Inverse of ScramblePassword; text that is not valid Base64 gives an empty text.
QString UnscramblePassword(const QString& stored, uint16_t startKey);

// Settings of the installation: compiled-in defaults, each overridden by the
// environment variable KELVARO_SCRAMBLE_KEY, _MULT or _ADD when that holds a 16-bit number.
uint16_t ScrambleStartKey();
uint16_t ScrambleMultiplier();
uint16_t ScrambleAddend();

} // namespace kelvaro
