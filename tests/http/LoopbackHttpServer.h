#pragma once
// A real HTTP server on loopback (Python's http.server) serving a temporary
// folder, for the HTTP client's tests. Killed when the object goes.
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <stdexcept>

#ifndef KELVARO_TEST_HTTP_DIR
#error "KELVARO_TEST_HTTP_DIR must name tests/http"
#endif

namespace kelvaro::test {

class TLoopbackHttpServer {
public:
    TLoopbackHttpServer()
    {
        if (!root_.isValid())
            throw std::runtime_error("no temporary folder");
        if (!process_.Started())
            throw std::runtime_error("python3 did not start");
        const QByteArray line = process_.ReadLine(10'000);
        if (!line.startsWith("port "))
            throw std::runtime_error("the HTTP server did not report its port");
        port_ = line.mid(5).trimmed().toInt();
    }
    TLoopbackHttpServer(const TLoopbackHttpServer&) = delete;
    TLoopbackHttpServer& operator=(const TLoopbackHttpServer&) = delete;

    int Port() const { return port_; }
    QString Url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
    }

    // Writes a file under the served folder, making its folders.
    void Put(const QString& path, const QByteArray& content) const
    {
        const QString full = root_.filePath(path.mid(1));
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile f(full);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
            throw std::runtime_error("cannot write " + full.toStdString());
    }
    // Makes the server answer path with a redirect to location.
    void Redirect(const QString& path, const QString& location) const
    {
        Put(path + ".redirect", location.toUtf8());
    }

private:
    QTemporaryDir root_;
    TChildProcess process_{{QStringLiteral("python3"), QStringLiteral("-u"),
                            QStringLiteral(KELVARO_TEST_HTTP_DIR "/serve.py"), root_.path()},
                           true};
    int port_ = 0;
};

} // namespace kelvaro::test
