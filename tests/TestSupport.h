#pragma once
// Shared test support: temporary folders, recorded message boxes and help pages.
#include "platform/widgets/Help.h"
#include "platform/widgets/MessageBox.h"

#include <QByteArray>
#include <QEvent>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <ostream>

namespace kelvaro {
class TProbeEngine;
}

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

// Records the title of each help page asked for instead of opening the help
// window; "" for a topic without a page.
class THelpRecorder {
public:
    THelpRecorder();
    ~THelpRecorder();
    THelpRecorder(const THelpRecorder&) = delete;
    THelpRecorder& operator=(const THelpRecorder&) = delete;

    QStringList titles;

private:
    THelpHandler previous_;
};

QString ReadTextFile(const QString& path);

// Makes a file or folder unwritable, also for root (through the immutable attribute),
// until the object is destroyed. Ok() is false where that cannot be done.
class TReadOnly {
public:
    explicit TReadOnly(const QString& path);
    ~TReadOnly();
    TReadOnly(const TReadOnly&) = delete;
    TReadOnly& operator=(const TReadOnly&) = delete;
    bool Ok() const { return ok_; }

private:
    QString path_;
    bool ok_ = false;
    bool immutable_ = false;
};
void WriteTextFile(const QString& path, const QByteArray& content);

// Sets an environment variable (or removes it) for the life of the object.
class TEnvironment {
public:
    TEnvironment(const char* name, std::optional<QByteArray> value);
    ~TEnvironment();
    TEnvironment(const TEnvironment&) = delete;
    TEnvironment& operator=(const TEnvironment&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

// Runs these tests of this program again as the user nobody, without any
// capability, and expects each to pass there.
void ExpectPassingAsNobody(const QStringList& tests);

// A child process started with posix_spawn rather than fork: a fork in a
// process with running threads leaves ThreadSanitizer blind to later
// synchronisation, and the tests are run under it. Killed when it goes.
class TChildProcess {
public:
    // With captureOutput, the child's standard output can be read by lines.
    TChildProcess(const QStringList& command, bool captureOutput = false);
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    bool Started() const { return pid_ > 0; }
    // The next line of output; empty when none comes in time.
    QByteArray ReadLine(int milliseconds);
    // The exit code; -1 when it did not end normally in time.
    int Wait(int milliseconds = 30000);

private:
    int pid_ = -1;
    int output_ = -1;
    QByteArray buffered_;
};

// A port on loopback that refuses connections: nothing listens there.
int ClosedPort();

// The probe engine of the test program, opened at its first use and
// stopped as the program ends. Any thread.
TProbeEngine& TestEngine();
void StopTestEngine();

// Counts the paint events of the widgets it is installed on.
class TPaintCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::Paint;
        return false;
    }
};

}  // namespace kelvaro::test

// Readable QString values in test failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE
