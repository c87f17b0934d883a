#include "TestSupport.h"

#include "probe/engine/ProbeEngine.h"

#include <mutex>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

TChildProcess::TChildProcess(const QStringList& command, bool captureOutput)
{
    std::vector<QByteArray> arguments;
    for (const QString& argument : command)
        arguments.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeEnds[2] = {-1, -1};
    if (captureOutput && pipe2(pipeEnds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        output_ = pipeEnds[0];
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeEnds[1] >= 0)
        close(pipeEnds[1]);
}

TChildProcess::~TChildProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0)
        close(output_);
}

QByteArray TChildProcess::ReadLine(int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    while (!buffered_.contains('\n') && output_ >= 0) {
        pollfd readable{output_, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(deadline.remainingTime())) <= 0)
            break;
        char chunk[512];
        const ssize_t n = read(output_, chunk, sizeof chunk);
        if (n <= 0)
            break;
        buffered_.append(chunk, n);
    }
    const qsizetype end = buffered_.indexOf('\n');
    if (end < 0)
        return {};
    const QByteArray line = buffered_.left(end);
    buffered_.remove(0, end + 1);
    return line;
}

int TChildProcess::Wait(int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    while (pid_ > 0) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 || deadline.hasExpired())
            return -1;
        QThread::msleep(2);
    }
    return -1;
}

int ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

namespace {

std::mutex& EngineLock()
{
    static std::mutex lock;
    return lock;
}

std::unique_ptr<TProbeEngine>& EngineSlot()
{
    static std::unique_ptr<TProbeEngine> engine;
    return engine;
}

} // namespace

TProbeEngine& TestEngine()
{
    std::lock_guard guard(EngineLock());
    if (!EngineSlot())
        EngineSlot() = std::make_unique<TProbeEngine>();
    return *EngineSlot();
}

void StopTestEngine()
{
    TProbeEngine* engine = nullptr;
    {
        std::lock_guard guard(EngineLock());
        engine = EngineSlot().get();
    }
    // Stopped, not freed: a late caller still finds an engine that refuses work.
    if (engine)
        engine->Stop();
}

}  // namespace kelvaro::test
