#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace kelvaro::test {

TBoxRecorder::TBoxRecorder()
{
    previous_ = SetMessageBoxHandler([this](const TMessageBoxRequest& r) {
        seen.append(r);
        if (!answers.isEmpty())
            return answers.takeFirst();
        return r.escapeButton;
    });
}

TBoxRecorder::~TBoxRecorder()
{
    SetMessageBoxHandler(previous_);
}

THelpRecorder::THelpRecorder()
{
    previous_ = SetHelpHandler([this](int topic) {
        QFile page(QStringLiteral(":/help/%1.html").arg(topic));
        const QString text = page.open(QIODevice::ReadOnly) ? QString::fromUtf8(page.readAll()) : QString();
        titles.append(QRegularExpression(QStringLiteral("<title>(.*)</title>")).match(text).captured(1));
    });
}

THelpRecorder::~THelpRecorder()
{
    SetHelpHandler(previous_);
}

TReadOnly::TReadOnly(const QString& path) : path_(path)
{
    if (geteuid() == 0) {
        immutable_ = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path_}) == 0;
        ok_ = immutable_;
        return;
    }
    const bool isDir = QFileInfo(path_).isDir();
    ok_ = QFile::setPermissions(path_, isDir ? (QFileDevice::ReadOwner | QFileDevice::ExeOwner)
                                              : QFileDevice::ReadOwner);
}

TReadOnly::~TReadOnly()
{
    if (immutable_)
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path_});
    else
        QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString ReadTextFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

void WriteTextFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(content);
}

TEnvironment::TEnvironment(const char* name, std::optional<QByteArray> value) : name_(name)
{
    if (qEnvironmentVariableIsSet(name))
        old_ = qgetenv(name);
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

TEnvironment::~TEnvironment()
{
    if (old_)
        qputenv(name_, *old_);
    else
        qunsetenv(name_);
}

void ExpectPassingAsNobody(const QStringList& tests)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                 QStringLiteral("--clear-groups"), QStringLiteral("--inh-caps=-all"),
                 QCoreApplication::applicationFilePath(),
                 QStringLiteral("--gtest_filter=") + tests.join(u':')});
    ASSERT_TRUE(child.waitForFinished(240000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    for (const QString& test : tests)
        EXPECT_TRUE(output.contains("[       OK ] " + test))
            << test.toStdString() << " did not pass as nobody\n"
            << output.toStdString();
}

}  // namespace kelvaro::test
