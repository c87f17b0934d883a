#pragma once
// Mail servers on loopback for the tests: Debian's aiosmtpd (server.py),
// in the clear, with STARTTLS or with TLS from the first byte, and a scripted
// peer (scripted.py) for exchanges a real server will not produce.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kelvaro::test {

// The messages a server script stored in folder (msg-1.json, msg-2.json, ...).
QList<QJsonObject> StoredMessages(const QString& folder);

// One server process on a free loopback port with its own store folder
// (the argument "{store}" names it). The script prints its port only once
// its socket listens, so the port accepts from the moment the constructor
// returns; the destructor kills the process.
class TServer {
public:
    TServer(const QString& script, QStringList args);
    ~TServer();
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    // aiosmtpd; args like {"--mechanisms", "LOGIN", "--require-auth"}.
    static std::unique_ptr<TServer> Smtp(const QStringList& args = {});
    // aiosmtpd with "starttls" or "implicit" TLS and the given certificate.
    static std::unique_ptr<TServer> SmtpTls(const QString& mode, const QString& cert, const QString& key,
                                            const QStringList& args = {});
    static std::unique_ptr<TServer> Scripted(const QString& mode);

    int Port() const { return port_; }
    QList<QJsonObject> Messages() const;
    QList<QJsonObject> AuthAttempts() const;
    qsizetype Connections() const;
    QStringList Transcript() const;
    // What the server received in the clear, and inside TLS, byte for byte.
    QByteArray Plain() const;
    QByteArray Encrypted() const;

private:
    QByteArray Read(const QString& name) const;
    QStringList Lines(const QString& name) const;

    QTemporaryDir store_;
    QProcess process_;
    int port_ = 0;
};

} // namespace kelvaro::test
