#pragma once
// The options in force: one value, loaded from and stored to the "Options"
// section of the settings document. The options dialog edits a copy and
// applies it when confirmed; a run copies the value when it starts and an
// alert reads it when it falls due. Main thread only.
#include "document/Options.h"

#include <QObject>
#include <QStringList>
#include <optional>

namespace kelvaro {

class TSettingsDocument;

class TOptionsStore : public QObject {
    Q_OBJECT
public:
    // Holds the initial values until the first load.
    explicit TOptionsStore(QObject* parent = nullptr);

    const TOptions& Value() const { return value_; }
    // Puts options in force; Changed follows when they differ from the value.
    void Apply(const TOptions& options);

    // Applies the section of the open document (opened, and the file created,
    // when it is not yet): the font, its size and name resolution first go back
    // to their defaults; then the 22 elements, ending silently at the first
    // missing or unreadable one, and the added ones each on its own. Never
    // throws and never reports anything.
    void Load(TSettingsDocument& doc);
    // Rebuilds the section from the value and writes the document. The document
    // is written even when building the section failed; that error is then rethrown.
    void Store(TSettingsDocument& doc);

    // The font families a stored font name is looked up in; the installed ones
    // unless set (tests set a known list).
    const QStringList& FontFamilies() const;
    void SetFontFamilies(const QStringList& families) { fontFamilies_ = families; }

signals:
    void Changed();

private:
    TOptions value_;
    mutable std::optional<QStringList> fontFamilies_;
};

} // namespace kelvaro
