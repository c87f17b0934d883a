#pragma once
// Options put in force as a confirmed options dialog puts them: a copy of the
// value, edited, applied to the store.
#include "document/OptionsStore.h"

#include <functional>

namespace kelvaro::test {

inline void EditOptions(TOptionsStore& store, const std::function<void(TOptions&)>& edit)
{
    TOptions options = store.Value();
    edit(options);
    store.Apply(options);
}

} // namespace kelvaro::test
