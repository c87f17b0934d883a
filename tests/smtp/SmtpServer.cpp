#include "tests/smtp/SmtpServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <stdexcept>

namespace kelvaro::test {

namespace {

QString ScriptPath(const QString& name)
{
    return QFileInfo(QStringLiteral(__FILE__)).absoluteDir().filePath(name);
}

// Debian's interpreter, where aiosmtpd is installed, before any other on PATH.
QString Python()
{
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                             : QStringLiteral("python3");
}

} // namespace

TServer::TServer(const QString& script, QStringList args)
{
    if (!store_.isValid())
        throw std::runtime_error("no temporary folder");
    args.replaceInStrings(QStringLiteral("{store}"), store_.path());
    process_.setProgram(Python());
    process_.setArguments(QStringList{ScriptPath(script)} + args);
    process_.start();
    QByteArray out;
    const QDeadlineTimer deadline(15000);
    while (!out.contains('\n') && !deadline.hasExpired() &&
           process_.waitForReadyRead(int(deadline.remainingTime())))
        out += process_.readAllStandardOutput();
    if (!out.startsWith("PORT "))
        throw std::runtime_error("server " + script.toStdString() +
                                 " did not start: " + process_.readAllStandardError().toStdString());
    port_ = out.mid(5).trimmed().toInt();
}

TServer::~TServer()
{
    process_.kill();
    process_.waitForFinished(5000);
}

std::unique_ptr<TServer> TServer::Smtp(const QStringList& args)
{
    return std::make_unique<TServer>(QStringLiteral("server.py"),
                                     QStringList{QStringLiteral("--store"), QStringLiteral("{store}")} +
                                         args);
}

std::unique_ptr<TServer> TServer::SmtpTls(const QString& mode, const QString& cert, const QString& key,
                                          const QStringList& args)
{
    return Smtp(QStringList{QStringLiteral("--tls"), mode, QStringLiteral("--cert"), cert,
                            QStringLiteral("--key"), key} +
                args);
}

std::unique_ptr<TServer> TServer::Scripted(const QString& mode)
{
    return std::make_unique<TServer>(QStringLiteral("scripted.py"),
                                     QStringList{mode, QStringLiteral("{store}")});
}

QList<QJsonObject> StoredMessages(const QString& folder)
{
    QList<QJsonObject> messages;
    for (int n = 1;; ++n) {
        QFile f(QDir(folder).filePath(QStringLiteral("msg-%1.json").arg(n)));
        if (!f.open(QIODevice::ReadOnly))
            return messages;
        messages.append(QJsonDocument::fromJson(f.readAll()).object());
    }
}

QList<QJsonObject> TServer::Messages() const
{
    return StoredMessages(store_.path());
}

QList<QJsonObject> TServer::AuthAttempts() const
{
    QList<QJsonObject> attempts;
    for (const QString& line : Lines(QStringLiteral("auth.jsonl")))
        attempts.append(QJsonDocument::fromJson(line.toUtf8()).object());
    return attempts;
}

qsizetype TServer::Connections() const
{
    return Lines(QStringLiteral("connections.log")).size();
}

QStringList TServer::Transcript() const
{
    return Lines(QStringLiteral("transcript.log"));
}

QByteArray TServer::Plain() const
{
    return Read(QStringLiteral("plain.log"));
}

QByteArray TServer::Encrypted() const
{
    return Read(QStringLiteral("tls.log"));
}

QByteArray TServer::Read(const QString& name) const
{
    QFile f(QDir(store_.path()).filePath(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList TServer::Lines(const QString& name) const
{
    return QString::fromUtf8(Read(name)).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace kelvaro::test
