#pragma once
// What the run tests share: probe windows in a workspace with the monitor
// grid and the options in force set up by the test, waiting for lines while
// the main thread serves the workers, and the lab's knobs (a target that
// answers or stays silent, a router that does not answer, host names, a mail
// server).
#include "BoardFixture.h"
#include "OptionsEdit.h"
#include "TestSupport.h"
#include "tests/lab/LabGates.h"
#include "windows/ProbeCommands.h"

#include <QColor>
#include <QIcon>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

class QMdiArea;

namespace kelvaro {
class TForm3;
}

namespace kelvaro::test {

// Runs a command in one of the lab's namespaces: "t" target, "r1", "r2"
// routers, "c" client. Returns the exit code.
int RunInNamespace(const QString& which, const QStringList& command);
QStringList InNamespace(const QString& which, const QStringList& command);

// Keeps events flowing (workers' display steps run here) until done() or
// the time is up; returns done().
bool ProcessUntil(const std::function<bool()>& done, int milliseconds = 60000);

// Lines against patterns (regular expressions of the whole line), one pattern per line.
void ExpectMatching(const QStringList& messages, const QStringList& patterns);
// Text as a regular expression that matches just that text.
QString Escaped(const QString& text);

// Lines of the output, and a line without its time stamp.
// The window's lines but the notes of how a monitor's mails fared, which
// come when the mail server answers.
QStringList Lines(const TForm3* window);
// Every line, the notes included.
QStringList AllLines(const TForm3* window);
bool IsMailNote(const QString& line);
QString WithoutTimeStamp(const QString& line);
// Messages of the output: every line without its time stamp.
QStringList Messages(const TForm3* window);
QColor LineColor(const TForm3* window, int line);
// Packets sent, received, lost, longest, shortest and average as shown.
QStringList Statistics(const TForm3* window);

// The target stops answering echoes (its kernel ignores them) while silent;
// answers again when the object goes.
class TTargetSilence {
public:
    explicit TTargetSilence(bool silent = true) { Set(silent); }
    ~TTargetSilence() { Set(false); }
    TTargetSilence(const TTargetSilence&) = delete;
    TTargetSilence& operator=(const TTargetSilence&) = delete;
    void Set(bool silent);
};

// The second router forwards but sends no time-exceeded message.
class TSilentRouter {
public:
    TSilentRouter();
    ~TSilentRouter();
    static void Remove();
    TSilentRouter(const TSilentRouter&) = delete;
    TSilentRouter& operator=(const TSilentRouter&) = delete;
};

// A line added to the client namespace's hosts file, which can be taken out
// and put back; the file's old content returns when the object goes.
class THostsEntry {
public:
    explicit THostsEntry(const QString& line);
    ~THostsEntry();
    THostsEntry(const THostsEntry&) = delete;
    THostsEntry& operator=(const THostsEntry&) = delete;
    void Set(bool present);

private:
    QByteArray original_;
    QString line_;
};

// While it lives, echoes to the address (on the target) are answered with
// an ICMP message of the given type and code instead of an echo reply; its
// quote of the echo ends after the echo's first eight bytes when short.
class TIcmpResponder {
public:
    TIcmpResponder(const QString& address, int type, int code = 0, bool shortQuote = false);
    ~TIcmpResponder();
    TIcmpResponder(const TIcmpResponder&) = delete;
    TIcmpResponder& operator=(const TIcmpResponder&) = delete;

private:
    TTargetSilence silence_;
    std::unique_ptr<TChildProcess> process_;
};

// Debian's aiosmtpd on a free loopback port (tests/smtp/server.py), storing
// what it receives.
class TMailServer {
public:
    explicit TMailServer(const QStringList& args = {});
    ~TMailServer();
    TMailServer(const TMailServer&) = delete;
    TMailServer& operator=(const TMailServer&) = delete;
    int Port() const { return port_; }
    QList<QJsonObject> Messages() const;

private:
    QTemporaryDir store_;
    std::unique_ptr<TChildProcess> process_;
    int port_ = 0;
};

// A workspace with the monitor grid, options in force whose probing options
// suit the lab (interval 1 s, timeout 300 ms), and message boxes answered by
// a recorder. Tear-down closes the probe windows and waits for their workers.
class TProbeLabTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Through the main window's command, as the tree's selected node.
    TForm3* Open(TProbeKind kind, const QString& address);
    // The command's steps, with a hop limit of the test's choice.
    TForm3* OpenWithHopLimit(TProbeKind kind, const QString& address, int hopLimit);
    // Waits until the window shows at least count lines.
    bool WaitForLines(const TForm3* window, int count, int milliseconds = 60000);
    // Waits until the window's ping or trace run has ended.
    bool WaitForRunEnd(const TForm3* window, int milliseconds = 60000);
    void CloseAll();
    // The colours of normal and failed lines as the options give them.
    QColor Normal() const;
    QColor Error() const;
    // Puts the options with the edit made in force, for the runs started after.
    void SetOptions(const std::function<void(TOptions&)>& edit) { EditOptions(options, edit); }

    TOptionsStore options;
    std::unique_ptr<TTestBoard> board;
    QMdiArea* workspace = nullptr;
    std::unique_ptr<QTreeWidget> tree;
    QList<QIcon> images;
    std::unique_ptr<TBoxRecorder> boxes;
};

} // namespace kelvaro::test
