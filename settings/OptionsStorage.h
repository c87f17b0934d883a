#pragma once
// The Options command's end: the options section is written only when the
// user confirms the dialog.
namespace kelvaro {

class TfrmOptions;
class TOptionsStore;
class TSettingsDocument;

// Shows the dialog modally with the options in force; on OK applies and
// stores them, writing the document; any other close leaves the options and
// the document as they were.
void ExecuteOptionsCommand(TfrmOptions& dialog, TOptionsStore& store, TSettingsDocument& doc);

} // namespace kelvaro
