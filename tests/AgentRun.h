#pragma once
// The real kelvaro-agent started by a test, its metrics scraped over HTTP
// and read back by name and labels; and settings files written as the
// desktop writes them.
#include "document/Options.h"
#include "platform/Error.h"
#include "platform/Http.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <signal.h>

namespace kelvaro::test {

// Polls until done() or the time is up; returns done().
inline bool Eventually(const std::function<bool()>& done, int milliseconds = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// A file's bytes, or none when it cannot be read.
inline QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A category of the address book with its addresses.
using TCategories = std::vector<std::pair<QString, QStringList>>;

// A settings document as the desktop writes it: its options section (with
// the edit made) and the address book, the addresses in marked with the
// agent's path mark.
inline QByteArray SettingsXml(const TCategories& categories, const std::function<void(TOptions&)>& edit = {},
                              const QStringList& marked = {})
{
    QDomDocument document;
    QDomElement root = document.createElement(QStringLiteral("Kelvaro"));
    document.appendChild(root);
    TOptions options;
    if (edit)
        edit(options);
    QDomElement section = document.createElement(QStringLiteral("Options"));
    root.appendChild(section);
    WriteOptionsSection(document, section, options);
    QDomElement book = document.createElement(QStringLiteral("Address"));
    root.appendChild(book);
    for (const auto& [name, addresses] : categories) {
        QDomElement category = document.createElement(QStringLiteral("Node"));
        category.setAttribute(QStringLiteral("Text"), name);
        category.setAttribute(QStringLiteral("Expanded"), addresses.isEmpty() ? "0" : "-1");
        book.appendChild(category);
        for (const QString& address : addresses) {
            QDomElement node = document.createElement(QStringLiteral("Node"));
            node.setAttribute(QStringLiteral("Text"), address);
            node.setAttribute(QStringLiteral("Expanded"), QStringLiteral("0"));
            if (marked.contains(address))
                node.setAttribute(QStringLiteral("AgentPath"), QStringLiteral("-1"));
            category.appendChild(node);
        }
    }
    return document.toByteArray(-1);
}

// The arguments for these targets, probed at this pace, served on a free
// loopback port.
inline QStringList TargetArgs(const QString& interval, const QString& timeout, const QStringList& targets)
{
    QStringList arguments;
    for (const QString& target : targets)
        arguments << QStringLiteral("--target") << target;
    return arguments << QStringLiteral("--interval") << interval << QStringLiteral("--timeout") << timeout
                     << QStringLiteral("--listen") << QStringLiteral("127.0.0.1:0");
}

// One sample of a scrape: the value of the series with these labels (and
// maybe more), if the scrape has it.
inline std::optional<double> Sample(const QString& scrape, const QString& name,
                                    const std::map<QString, QString>& labels = {})
{
    for (const QString& line : scrape.split(QLatin1Char('\n'))) {
        if (!line.startsWith(name + QLatin1Char('{')) && !line.startsWith(name + QLatin1Char(' ')))
            continue;
        bool all = true;
        for (const auto& [label, value] : labels)
            all = all && line.contains(QStringLiteral("%1=\"%2\"").arg(label, value));
        if (all)
            return line.section(QLatin1Char(' '), -1).toDouble();
    }
    return std::nullopt;
}

// The agent of this build, or another build of it (one with a sanitizer)
// named by KELVARO_TEST_AGENT.
inline QString AgentProgram()
{
    return qEnvironmentVariable("KELVARO_TEST_AGENT", QStringLiteral(KELVARO_AGENT));
}

class TAgentRun {
public:
    explicit TAgentRun(const QStringList& arguments, const QString& program = AgentProgram())
    {
        process_.setReadChannel(QProcess::StandardError);
        process_.start(program, arguments);
        process_.waitForStarted(30000);
    }
    ~TAgentRun()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(30000);
        }
    }
    TAgentRun(const TAgentRun&) = delete;
    TAgentRun& operator=(const TAgentRun&) = delete;

    // Waits until the agent says where it serves; false when it ends first.
    bool WaitServing(int milliseconds = 30000)
    {
        static const QRegularExpression serving(QStringLiteral("metrics at (http://\\S+/metrics)"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds) {
            ReadError();
            const QRegularExpressionMatch match = serving.match(error_);
            if (match.hasMatch()) {
                url_ = match.captured(1);
                return true;
            }
            if (process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(100);
        }
        return false;
    }
    const QString& Url() const { return url_; }
    // The host and port it serves at, for a Prometheus scrape configuration.
    QString HostPort() const { return url_.section(QLatin1Char('/'), 2, 2); }

    // Empty when the agent does not answer.
    QString Scrape() const
    {
        try {
            TIdHTTP http;
            return http.Get(url_);
        } catch (const EError&) {
            return {};
        }
    }
    std::optional<double> Value(const QString& name, const std::map<QString, QString>& labels = {}) const
    {
        return Sample(Scrape(), name, labels);
    }
    qint64 ProcessId() const { return process_.processId(); }
    void Signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }
    // Whether it ended in time, normally.
    bool WaitExit(int milliseconds = 30000)
    {
        const bool ended = process_.waitForFinished(milliseconds);
        ReadError();
        return ended && process_.exitStatus() == QProcess::NormalExit;
    }
    int ExitCode() const { return process_.exitCode(); }
    QString Error()
    {
        ReadError();
        return error_;
    }

private:
    void ReadError()
    {
        if (process_.state() == QProcess::Running)
            process_.waitForReadyRead(10);
        error_ += QString::fromLocal8Bit(process_.readAllStandardError());
    }

    QProcess process_;
    QString error_;
    QString url_;
};

// Runs a program to its end: exit code and its output and errors together.
inline std::pair<int, QString> RunTool(const QString& program, const QStringList& arguments,
                                       const QByteArray& input = {})
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForStarted(30000))
        return {-1, QStringLiteral("%1 did not start").arg(program)};
    tool.write(input);
    tool.closeWriteChannel();
    tool.waitForFinished(120000);
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            QString::fromLocal8Bit(tool.readAll())};
}

} // namespace kelvaro::test
