#include "document/OptionsStore.h"

#include "document/SettingsDocument.h"

#include <exception>

namespace kelvaro {

TOptionsStore::TOptionsStore(QObject* parent) : QObject(parent) {}

void TOptionsStore::Apply(const TOptions& options)
{
    if (options == value_)
        return;
    value_ = options;
    emit Changed();
}

const QStringList& TOptionsStore::FontFamilies() const
{
    if (!fontFamilies_)
        fontFamilies_ = InstalledFontFamilies();
    return *fontFamilies_;
}

void TOptionsStore::Load(TSettingsDocument& doc)
{
    TOptions options = value_;
    options.Font = FindFontFamily(FontFamilies(), kCourierNew);
    options.FontSize = 0; // "8"
    options.ResolveHost = true;
    try {
        try {
            CreateSettingsIfMissing(true);
        } catch (...) {
            // The load goes on with the document as it is.
        }
        doc.SetFileName(SettingsPath());
        doc.Open();
        if (!doc.Root().isNull()) {
            const QDomElement section = doc.FindSection(kOptionsSection);
            if (!section.isNull())
                ReadOptionsSection(section, options, FontFamilies());
        }
    } catch (...) {
        // The load reports nothing: what it read so far is applied.
    }
    Apply(options);
}

void TOptionsStore::Store(TSettingsDocument& doc)
{
    std::exception_ptr failure;
    try {
        QDomElement section = doc.ReplaceSection(kOptionsSection);
        WriteOptionsSection(doc.Document(), section, value_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        doc.WriteSettings();
        return;
    }
    // Written with what was built so far; the first error is the one the user sees.
    try {
        doc.WriteSettings();
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

} // namespace kelvaro
