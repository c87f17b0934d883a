#include "windows/SaveOutput.h"

#include "platform/Error.h"
#include "platform/MainThread.h"
#include "platform/widgets/MessageBox.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <utility>

namespace kelvaro {

void WriteSaveFile(const QString& fileName, const QByteArray& bytes)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EError(QStringLiteral("Cannot create file \"%1\". %2")
                         .arg(QDir::toNativeSeparators(fileName), file.errorString()));
    file.write(bytes);
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw EError(QStringLiteral("Cannot write file \"%1\". %2")
                         .arg(QDir::toNativeSeparators(fileName), file.errorString()));
}

void SaveExport(QWidget* window, THistoryStore* store, const QString& fileName, TExportFormat format,
                TExportSource source)
{
    if (!source.withHistory || !store) {
        WriteSaveFile(fileName, ExportBytes(format, ExportRowsOf(source, {})));
        return;
    }
    // The window's guard is touched in the main thread only; the question's
    // thread just carries it.
    auto guard = std::make_shared<QPointer<QWidget>>(window);
    auto saved = std::make_shared<const TExportSource>(std::move(source));
    store->Ask([store, saved, guard, fileName, format] {
        auto history = std::make_shared<const QVector<THistorySample>>(
            store->Samples(saved->address, saved->fromMs, saved->toMs));
        PostToMainThread([saved, guard, history, fileName, format] {
            QWidget* to = guard->data();
            if (!to)
                return;
            // From an event of its own: an error box runs a modal loop, which
            // must not hold the posted calls that came with this one.
            QTimer::singleShot(0, to, [saved, history, fileName, format] {
                Guarded(
                    [&] { WriteSaveFile(fileName, ExportBytes(format, ExportRowsOf(*saved, *history))); });
            });
        });
    });
}

} // namespace kelvaro
