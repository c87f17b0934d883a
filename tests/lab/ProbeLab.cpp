#include "tests/lab/ProbeLab.h"

#include "platform/MainThread.h"
#include "platform/widgets/ColorBox.h"
#include "probe/TMyThread.h"
#include "tests/smtp/SmtpServer.h"
#include "windows/MailFailureBox.h"
#include "windows/TForm3.h"
#include "GridCells.h"
#include "windows/TfrmGrid.h"

#include <QApplication>
#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QProcess>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QTreeWidget>

#include <fcntl.h>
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

namespace {

const char* const kHostsFile = "/etc/hosts";

QString LabId()
{
    return qEnvironmentVariable("KV_LAB");
}

} // namespace

QStringList InNamespace(const QString& which, const QStringList& command)
{
    return QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"),
                       QStringLiteral("kv-%1-%2").arg(LabId(), which)} +
           command;
}

int RunInNamespace(const QString& which, const QStringList& command)
{
    TChildProcess child(InNamespace(which, command));
    return child.Wait();
}

namespace {

// nft reads its commands from a file, so they need no quoting.
int RunNft(const QString& which, const QByteArray& commands)
{
    QTemporaryFile script;
    if (!script.open())
        return -1;
    script.write(commands);
    script.flush();
    return RunInNamespace(which, {QStringLiteral("nft"), QStringLiteral("-f"), script.fileName()});
}

} // namespace

bool ProcessUntil(const std::function<bool()>& done, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return done();
}

QStringList AllLines(const TForm3* window)
{
    window->ShowOutput();
    QStringList lines = window->TasliMemo1->toPlainText().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

bool IsMailNote(const QString& line)
{
    static const QRegularExpression note(
        QStringLiteral("^\\d\\d:\\d\\d\\.\\d\\d- (Alert|Recovery) mail (sent to |not sent: )"));
    return note.match(line).hasMatch();
}

QStringList Lines(const TForm3* window)
{
    QStringList lines = AllLines(window);
    lines.removeIf(IsMailNote);
    return lines;
}

QString WithoutTimeStamp(const QString& line)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d\\.\\d\\d- "));
    QString message = line;
    return message.remove(stamp);
}

QStringList Messages(const TForm3* window)
{
    QStringList messages;
    for (const QString& line : Lines(window))
        messages.append(WithoutTimeStamp(line));
    return messages;
}

QColor LineColor(const TForm3* window, int line)
{
    window->ShowOutput();
    const QTextBlock block = window->TasliMemo1->document()->findBlockByNumber(line);
    const QTextBlock::iterator it = block.begin();
    return it.atEnd() ? QColor() : it.fragment().charFormat().foreground().color();
}

QStringList Statistics(const TForm3* window)
{
    window->ShowOutput();
    return {window->stPacketsSent->text(), window->stPacketsReceived->text(), window->stPacketsLost->text(),
            window->stLongestTrip->text(), window->stShortestTrip->text(),    window->stAverageTrip->text()};
}

void TTargetSilence::Set(bool silent)
{
    RunInNamespace(QStringLiteral("t"),
                   {QStringLiteral("sysctl"), QStringLiteral("-qw"),
                    QStringLiteral("net.ipv4.icmp_echo_ignore_all=%1").arg(silent ? 1 : 0)});
}

TSilentRouter::TSilentRouter()
{
    RunNft(QStringLiteral("r2"), "table ip kvsilent {\n"
                                 "    chain output {\n"
                                 "        type filter hook output priority 0; policy accept;\n"
                                 "        icmp type time-exceeded drop\n"
                                 "    }\n"
                                 "}\n");
}

TSilentRouter::~TSilentRouter()
{
    Remove();
}

void TSilentRouter::Remove()
{
    // Declaring the table first makes the removal succeed whether it exists or not.
    RunNft(QStringLiteral("r2"), "table ip kvsilent {}\ndelete table ip kvsilent\n");
}

THostsEntry::THostsEntry(const QString& line) : line_(line)
{
    QFile file(QString::fromLatin1(kHostsFile));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the hosts file");
    original_ = file.readAll();
    Set(true);
}

THostsEntry::~THostsEntry()
{
    // In place: inside the namespace the file is a mount point that a rename cannot replace.
    WriteTextFile(QString::fromLatin1(kHostsFile), original_);
}

void THostsEntry::Set(bool present)
{
    QByteArray content = original_;
    if (present) {
        if (!content.endsWith('\n'))
            content += '\n';
        content += line_.toUtf8() + '\n';
    }
    WriteTextFile(QString::fromLatin1(kHostsFile), content);
}

TIcmpResponder::TIcmpResponder(const QString& address, int type, int code, bool shortQuote)
{
    const QString script =
        QFileInfo(QStringLiteral(__FILE__)).absoluteDir().filePath(QStringLiteral("icmp_responder.py"));
    QStringList command{QStringLiteral("/usr/bin/python3"),
                        script,
                        address,
                        QStringLiteral("--type"),
                        QString::number(type),
                        QStringLiteral("--code"),
                        QString::number(code)};
    if (shortQuote)
        command << QStringLiteral("--short");
    process_ = std::make_unique<TChildProcess>(InNamespace(QStringLiteral("t"), command), true);
    if (process_->ReadLine(15000) != "READY")
        throw std::runtime_error("ICMP responder did not start");
}

TIcmpResponder::~TIcmpResponder() = default;

TMailServer::TMailServer(const QStringList& args)
{
    const QString script =
        QFileInfo(QStringLiteral(__FILE__)).absoluteDir().filePath(QStringLiteral("../smtp/server.py"));
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3"))
                               ? QStringLiteral("/usr/bin/python3")
                               : QStringLiteral("python3");
    process_ = std::make_unique<TChildProcess>(
        QStringList{python, script, QStringLiteral("--store"), store_.path()} + args, true);
    const QByteArray line = process_->ReadLine(15000);
    if (!line.startsWith("PORT "))
        throw std::runtime_error("mail server did not start");
    port_ = line.mid(5).trimmed().toInt();
}

TMailServer::~TMailServer() = default;

QList<QJsonObject> TMailServer::Messages() const
{
    return StoredMessages(store_.path());
}

void TProbeLabTest::SetUp()
{
    // A test that died half way may have left the lab changed.
    if (InLab() && IsRoot()) {
        TTargetSilence answering(false);
        TSilentRouter::Remove();
    }
    workspace = new QMdiArea;
    workspace->resize(1200, 800);
    workspace->show();
    board = std::make_unique<TTestBoard>(options);
    frmGrid = TfrmGrid::CreateIn(workspace);
    frmGrid->Follow(board->board);
    ShowMailFailuresInBoxes(board->board);
    SetOptions([](TOptions& o) {
        o.BufferSize = 1600;
        o.ResolveHost = false;
        o.Packets = 4;
        o.PacketInterval = 1;
        o.ReceiveTimeout = QStringLiteral("300");
        o.SlowTime = 1000;
        o.EmailAlert = false;
    });
    for (int i = 0; i < 5; ++i) {
        QPixmap pixmap(16, 16);
        pixmap.fill(QColor::fromHsv(i * 60, 255, 255));
        images.append(QIcon(pixmap));
    }
    tree = std::make_unique<QTreeWidget>();
    boxes = std::make_unique<TBoxRecorder>();
}

QColor TProbeLabTest::Normal() const
{
    return TColorBox::ColorAt(options.Value().ForeColor);
}

QColor TProbeLabTest::Error() const
{
    return TColorBox::ColorAt(options.Value().ErrorColor);
}

void ExpectMatching(const QStringList& messages, const QStringList& patterns)
{
    ASSERT_EQ(messages.size(), patterns.size()) << messages.join(u'\n').toStdString();
    for (qsizetype i = 0; i < patterns.size(); ++i) {
        const QRegularExpression pattern(QLatin1Char('^') + patterns[i] + QLatin1Char('$'));
        EXPECT_TRUE(pattern.match(messages[i]).hasMatch())
            << "line " << i << ": " << messages[i].toStdString() << "\n  expected "
            << patterns[i].toStdString();
    }
}

QString Escaped(const QString& text)
{
    return QRegularExpression::escape(text);
}

void TProbeLabTest::CloseAll()
{
    for (QMdiSubWindow* sub : workspace->subWindowList())
        if (qobject_cast<TForm3*>(sub->widget()))
            sub->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TProbeLabTest::TearDown()
{
    CloseAll();
    // A worker still in its echo or pause ends on its own; none may outlive the test.
    if (!IsShuttingDown()) {
        EXPECT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }, 30000)) << "a worker did not end";
    }
    delete workspace;
    frmGrid = nullptr;
    board.reset();
    boxes.reset();
}

TForm3* TProbeLabTest::Open(TProbeKind kind, const QString& address)
{
    auto* item = new QTreeWidgetItem(tree.get(), {address});
    OpenProbeWindow(workspace, board->board, images, item, kind);
    return FindProbeWindow(workspace, ProbeCaption(kind, address));
}

TForm3* TProbeLabTest::OpenWithHopLimit(TProbeKind kind, const QString& address, int hopLimit)
{
    return NewProbeWindow(workspace, board->board, images.value(0), kind, address, hopLimit);
}

bool TProbeLabTest::WaitForLines(const TForm3* window, int count, int milliseconds)
{
    return ProcessUntil([&] { return Lines(window).size() >= count; }, milliseconds);
}

bool TProbeLabTest::WaitForRunEnd(const TForm3* window, int milliseconds)
{
    return ProcessUntil([&] { return !window->Running(); }, milliseconds);
}

} // namespace kelvaro::test
