#pragma once
// Writing a probe window's "Save As.." file. A monitor's history in a CSV or
// JSON file is read on the history's question thread, so that a slow or
// locked history file never holds the main thread; the file is then written
// in the main thread.
#include "windows/RunExport.h"

#include <QByteArray>
#include <QString>

class QWidget;

namespace kelvaro {

// Writes the file whole; EError with the user's text when it cannot.
void WriteSaveFile(const QString& fileName, const QByteArray& bytes);

// Main thread. Saves the source as CSV or JSON. Without history the file is
// written now and an error is thrown. With history it is written once the
// history's answer is back, if the window is still there, and an error shows
// in the standard error box.
void SaveExport(QWidget* window, THistoryStore* store, const QString& fileName, TExportFormat format,
                TExportSource source);

} // namespace kelvaro
