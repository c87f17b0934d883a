#pragma once
// Shared test helpers: temporary folders, recorded message boxes.
#include "platform/widgets/MessageBox.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <ostream>

namespace kelvaro::test {

// Answers every message box with a fixed or scripted answer and records it.
class TBoxRecorder {
public:
    TBoxRecorder();
    ~TBoxRecorder();
    TBoxRecorder(const TBoxRecorder&) = delete;
    TBoxRecorder& operator=(const TBoxRecorder&) = delete;

    // Answers used in order; when they run out, the request's escape button answers.
    QList<TModalResult> answers;
    QList<TMessageBoxRequest> seen;

private:
    TMessageBoxHandler previous_;
};

QString ReadTextFile(const QString& path);
void WriteTextFile(const QString& path, const QByteArray& content);

}  // namespace kelvaro::test

// Readable QString values in test failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE
