/*
 * Runs the options dialog on the store and writes the document only after a confirmed close.
 */
#include "settings/OptionsStorage.h"

#include "document/OptionsStore.h"
#include "settings/TfrmOptions.h"

namespace kelvaro {

void ExecuteOptionsCommand(TfrmOptions& dialog, TOptionsStore& store, TSettingsDocument& doc)
{
    if (dialog.Execute(store))
        store.Store(doc);
}

} // namespace kelvaro
