#include "about/VersionCheck.h"
#include "platform/Error.h"
#include "platform/Http.h"
#include "platform/MainThread.h"
#include "platform/VersionInfo.h"

#include "InstallSettings.h"
#include "TestSupport.h"
#include "http/LoopbackHttpServer.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kelvaro;
using kelvaro::test::TBoxRecorder;
using kelvaro::test::TLoopbackHttpServer;

namespace {

const QString kRunning = QStringLiteral("1.0.0.56");

// Keeps every request of these tests on loopback, whatever proxy the
// environment names.
void DropProxies()
{
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
}

// Keeps events flowing until the check has shown its box.
bool WaitForBox(const TBoxRecorder& recorder)
{
    return QTest::qWaitFor([&] { return !recorder.seen.isEmpty(); }, 60'000);
}

// Serves everything queued for the main thread until now: calls posted by
// other threads, then the events those calls queued in turn.
void ServeQueuedCalls()
{
    bool posted = false;
    ASSERT_TRUE(PostToMainThread([&] { posted = true; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return posted; }));
    bool queued = false;
    QTimer::singleShot(0, [&] { queued = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return queued; }));
}

// A loopback socket: listening but never answering, or a port nobody listens on.
class TLoopbackSocket {
public:
    explicit TLoopbackSocket(bool listening)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            (listening && ::listen(fd_, 4) != 0))
            throw std::runtime_error("loopback socket");
        port_ = ntohs(a.sin_port);
        if (!listening) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TLoopbackSocket()
    {
        for (const int fd : accepted_)
            ::close(fd);
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A connection that a client has made, taken without waiting; -1 for none yet.
    int TakeConnection()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1)
            return -1;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            accepted_.push_back(fd);
        return fd;
    }
    // Whether the client has closed a taken connection (what it sent is read and dropped).
    static bool ClientClosed(int fd)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
    }
    QString Base() const { return QStringLiteral("http://127.0.0.1:%1/products/versions/").arg(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// Builds a small ELF64 file of this machine's byte order whose section table
// holds one note section. Parts can be spoiled to test the reader's bounds.
struct TElfSpec {
    const char* noteName = "Kelvaro";
    quint32 noteType = kVersionNoteType;
    std::vector<quint32> desc;
    std::optional<quint64> shoff;      // section table offset instead of the real one
    std::optional<quint64> noteOffset; // note section offset instead of the real one
};

QByteArray BuildElf(const TElfSpec& spec)
{
    auto align4 = [](QByteArray& b) {
        while (b.size() % 4)
            b.append('\0');
    };
    QByteArray note;
    const quint32 namesz = quint32(std::strlen(spec.noteName) + 1);
    const quint32 header[3] = {namesz, quint32(spec.desc.size() * 4), spec.noteType};
    note.append(reinterpret_cast<const char*>(header), sizeof(header));
    note.append(spec.noteName, namesz);
    align4(note);
    note.append(reinterpret_cast<const char*>(spec.desc.data()), qsizetype(spec.desc.size() * 4));

    const QByteArray strtab("\0.note.kelvaro.version\0.shstrtab\0", 33);
    QByteArray body = note;
    align4(body);
    const quint64 strtabAt = sizeof(Elf64_Ehdr) + body.size();
    body.append(strtab);
    while (body.size() % 8)
        body.append('\0');
    const quint64 shoff = sizeof(Elf64_Ehdr) + body.size();

    Elf64_Shdr sh[3] = {};
    sh[1].sh_name = 1;
    sh[1].sh_type = SHT_NOTE;
    sh[1].sh_flags = SHF_ALLOC;
    sh[1].sh_offset = spec.noteOffset.value_or(sizeof(Elf64_Ehdr));
    sh[1].sh_size = quint64(note.size());
    sh[1].sh_addralign = 4;
    sh[2].sh_name = 23;
    sh[2].sh_type = SHT_STRTAB;
    sh[2].sh_offset = strtabAt;
    sh[2].sh_size = quint64(strtab.size());
    sh[2].sh_addralign = 1;

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? ELFDATA2LSB : ELFDATA2MSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shoff = spec.shoff.value_or(shoff);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 3;
    eh.e_shstrndx = 2;

    QByteArray file(reinterpret_cast<const char*>(&eh), sizeof(eh));
    file.append(body);
    file.append(reinterpret_cast<const char*>(sh), sizeof(sh));
    return file;
}

// The version file's folder on the server, a temporary folder for other files,
// a main window for the boxes to centre on.
class VersionCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DropProxies();
        ASSERT_TRUE(dir.isValid());
        UseBase(server.Url(QStringLiteral("/products/versions/")));
        mainWindow.setGeometry(120, 80, 640, 480);
    }
    void TearDown() override { qunsetenv("KELVARO_VERSION_BASE"); }

    static void UseBase(const QString& base) { qputenv("KELVARO_VERSION_BASE", base.toUtf8()); }

    // A copy of a system program, which carries no version note.
    QString ProgramWithoutNote()
    {
        const QString path = dir.filePath(QStringLiteral("true"));
        if (!QFile::exists(path))
            QFile::copy(QStringLiteral("/bin/true"), path);
        return path;
    }
    QString WriteFile(const QString& name, const QByteArray& content)
    {
        const QString path = dir.filePath(name);
        kelvaro::test::WriteTextFile(path, content);
        return path;
    }

    // Runs one check and gives its one box.
    TMessageBoxRequest Check(const QString& executable = QCoreApplication::applicationFilePath())
    {
        CheckVersion(QStringLiteral("kelvaro"), &mainWindow, executable);
        EXPECT_TRUE(WaitForBox(boxes));
        EXPECT_EQ(boxes.seen.size(), 1);
        return boxes.seen.value(0);
    }

    TLoopbackHttpServer server;
    QTemporaryDir dir;
    QWidget mainWindow;
    TBoxRecorder boxes;
};

} // namespace

TEST_F(VersionCheckTest, PublishedFileGivesTheBoxOfItsOutcome)
{
    const QString error = QStringLiteral("Unable to check version.");
    const QString current = QStringLiteral("You are running the current version.");
    auto other = [](const QString& published) {
        return QStringLiteral("Version ") + published +
               QStringLiteral(" is the current version.\r\nYou are running version 1.0.0.56.");
    };
    struct Case {
        const char* name;
        const char* shortName;
        QByteArray body; // the file "<shortName>.txt"; not written for "missing"
        TMsgDlgType type;
        QString text;
    };
    const Case cases[] = {
        {"same version", "kelvaro", "1.0.0.56", TMsgDlgType::mtInformation, current},
        {"same version and a line break", "kelvaro", "1.0.0.56\n", TMsgDlgType::mtWarning,
         other("1.0.0.56\n")},
        {"same version and CR LF", "kelvaro", "1.0.0.56\r\n", TMsgDlgType::mtWarning, other("1.0.0.56\r\n")},
        {"leading space", "kelvaro", " 1.0.0.56", TMsgDlgType::mtWarning, other(" 1.0.0.56")},
        {"other case", "kelvaro", "1.0.0.56A", TMsgDlgType::mtWarning, other("1.0.0.56A")},
        {"empty file", "kelvaro", "", TMsgDlgType::mtWarning, other("")},
        {"newer version", "kelvaro", "1.0.0.57", TMsgDlgType::mtWarning, other("1.0.0.57")},
        {"older version", "kelvaro", "1.0.0.9", TMsgDlgType::mtWarning, other("1.0.0.9")},
        {"format characters stay text", "kelvaro", "%s %d %1", TMsgDlgType::mtWarning, other("%s %d %1")},
        {"missing file (404)", "missing", "", TMsgDlgType::mtError, error},
        {"answer over the size limit", "kelvaro", QByteArray(TIdHTTP::kDefaultMaxBodyBytes + 1, '1'),
         TMsgDlgType::mtError, error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (QLatin1String(c.shortName) != QLatin1String("missing"))
            server.Put(QStringLiteral("/products/versions/%1.txt").arg(QLatin1String(c.shortName)), c.body);
        TBoxRecorder recorder;
        CheckVersion(QString::fromLatin1(c.shortName), &mainWindow, QCoreApplication::applicationFilePath());
        ASSERT_TRUE(WaitForBox(recorder));
        ASSERT_EQ(recorder.seen.size(), 1);
        const TMessageBoxRequest& box = recorder.seen[0];
        EXPECT_EQ(box.type, c.type);
        EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(box.buttons, QList<TModalResult>{TModalResult::mrOk});
        EXPECT_TRUE(box.caption.isEmpty()); // the standard caption of its kind
        EXPECT_TRUE(box.place);
    }
}

TEST_F(VersionCheckTest, UnreachableServerGivesTheErrorBox)
{
    const TLoopbackSocket closedPort(false);
    for (const QString& base :
         {closedPort.Base(), QStringLiteral("http://kelvaro-test.invalid/products/versions/")}) {
        SCOPED_TRACE(base.toStdString());
        UseBase(base);
        TBoxRecorder recorder;
        CheckVersion(QStringLiteral("kelvaro"), &mainWindow, QCoreApplication::applicationFilePath());
        ASSERT_TRUE(WaitForBox(recorder));
        ASSERT_EQ(recorder.seen.size(), 1);
        EXPECT_EQ(recorder.seen[0].type, TMsgDlgType::mtError);
        EXPECT_EQ(recorder.seen[0].text, QStringLiteral("Unable to check version."));
    }
}

TEST_F(VersionCheckTest, WindowsServeEventsWhileTheServerIsSilent)
{
    const TLoopbackSocket silent(true); // accepts connections, never answers
    UseBase(silent.Base());
    bool fired = false;
    qsizetype boxesWhenFired = -1;
    QTimer::singleShot(0, [&] {
        fired = true;
        boxesWhenFired = boxes.seen.size();
    });
    CheckVersion(QStringLiteral("kelvaro"), &mainWindow, QCoreApplication::applicationFilePath());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired; }));
    EXPECT_EQ(boxesWhenFired, 0) << "the timer had to wait for the check";

    // The check still ends, at the client's own time-out, in the failure box.
    ASSERT_TRUE(WaitForBox(boxes));
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Unable to check version."));
    EXPECT_EQ(boxes.seen[0].parent, &mainWindow);
}

TEST_F(VersionCheckTest, ASecondCheckWhileOneRunsIsTheSameCheck)
{
    TLoopbackSocket silent(true);
    UseBase(silent.Base());
    TVersionCheck* first = CheckVersion(QStringLiteral("kelvaro"), &mainWindow);
    EXPECT_EQ(CheckVersion(QStringLiteral("kelvaro"), &mainWindow), first);

    // The server hangs up without an answer: one failure box for both commands.
    int connection = -1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (connection = silent.TakeConnection()) >= 0; }));
    ::shutdown(connection, SHUT_RDWR);
    ASSERT_TRUE(WaitForBox(boxes));
    ServeQueuedCalls();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
    EXPECT_EQ(silent.TakeConnection(), -1);
}

TEST_F(VersionCheckTest, ClosingTheWindowEndsItsCheckWithoutABox)
{
    // Closing the program frees the main window, and with it a check that may
    // hang on a silent server or whose answer is on its way to the window.
    server.Put(QStringLiteral("/products/versions/kelvaro.txt"), "1.0.0.56");
    for (const bool silentServer : {true, false}) {
        SCOPED_TRACE(silentServer ? "silent server" : "answering server");
        TLoopbackSocket silent(true);
        UseBase(silentServer ? silent.Base() : server.Url(QStringLiteral("/products/versions/")));
        TBoxRecorder recorder;
        auto window = std::make_unique<QWidget>();
        CheckVersion(QStringLiteral("kelvaro"), window.get(), QCoreApplication::applicationFilePath());
        int connection = -1;
        if (silentServer) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return (connection = silent.TakeConnection()) >= 0; }));
        }

        window.reset(); // returns once the check's thread has ended

        if (silentServer) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return TLoopbackSocket::ClientClosed(connection); }));
        }
        ServeQueuedCalls();
        EXPECT_TRUE(recorder.seen.isEmpty());
    }
}

TEST_F(VersionCheckTest, ExecutableWithoutNoteNamesTheErrorNumber)
{
    server.Put(QStringLiteral("/products/versions/kelvaro.txt"), "1.0.0.56");
    const TMessageBoxRequest box = Check(ProgramWithoutNote());
    EXPECT_EQ(box.type, TMsgDlgType::mtWarning);
    EXPECT_EQ(
        box.text,
        QStringLiteral("Version 1.0.0.56 is the current version.\r\nYou are running version Error: 61."));
}

TEST_F(VersionCheckTest, UnreadableVersionNoteGivesTheErrorBox)
{
    server.Put(QStringLiteral("/products/versions/kelvaro.txt"), "1.0.0.56");
    TElfSpec shortNote;
    shortNote.desc = {0x00010000};
    const TMessageBoxRequest box = Check(WriteFile(QStringLiteral("short-note"), BuildElf(shortNote)));
    EXPECT_EQ(box.type, TMsgDlgType::mtError);
    EXPECT_EQ(box.text, QStringLiteral("Unable to check version."));
}

TEST_F(VersionCheckTest, BoxIsCentredOnTheMainWindow)
{
    struct Case {
        QRect mainWindow;
        QSize box;
        QPoint expected;
    };
    const Case cases[] = {
        {{1200, 40, 640, 480}, {300, 120}, {1370, 220}}, // right half of a wide desktop
        {{-333, 7, 801, 601}, {301, 121}, {-83, 247}},   // partly off-screen, odd sizes: halves truncated
        {{0, 0, 200, 100}, {401, 301}, {-100, -100}},    // box larger than the main window
    };
    server.Put(QStringLiteral("/products/versions/kelvaro.txt"), "1.0.0.56");
    for (const Case& c : cases) {
        mainWindow.setGeometry(c.mainWindow);
        TBoxRecorder recorder;
        CheckVersion(QStringLiteral("kelvaro"), &mainWindow, QCoreApplication::applicationFilePath());
        ASSERT_TRUE(WaitForBox(recorder));
        ASSERT_EQ(recorder.seen.size(), 1);
        ASSERT_TRUE(recorder.seen[0].place);
        EXPECT_EQ(recorder.seen[0].parent, &mainWindow);
        EXPECT_EQ(mainWindow.frameGeometry(), c.mainWindow);
        EXPECT_EQ(recorder.seen[0].place(c.box), c.expected);
    }
}

TEST_F(VersionCheckTest, VersionInfoTextOfFiles)
{
    TElfSpec good;
    good.desc = {0x00030001, 0x0004000F, 0x00090008, 0x00070006};
    TElfSpec otherName = good;
    otherName.noteName = "Kelvarx";
    TElfSpec otherType = good;
    otherType.noteType = 2;
    TElfSpec tableBeyondEnd = good;
    tableBeyondEnd.shoff = quint64(1) << 40;
    TElfSpec noteBeyondEnd = good;
    noteBeyondEnd.noteOffset = ~quint64(0) - 8;
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QDir().mkpath(folder);

    struct Case {
        const char* name;
        QString path;
        QString expected;
    };
    const Case cases[] = {
        {"this test program", QCoreApplication::applicationFilePath(), kRunning},
        {"crafted note", WriteFile(QStringLiteral("good"), BuildElf(good)), QStringLiteral("3.1.4.15")},
        {"system program without note", ProgramWithoutNote(), QStringLiteral("Error: 61")},
        {"note of another owner", WriteFile(QStringLiteral("name"), BuildElf(otherName)),
         QStringLiteral("Error: 61")},
        {"note of another type", WriteFile(QStringLiteral("type"), BuildElf(otherType)),
         QStringLiteral("Error: 61")},
        {"section table beyond the end", WriteFile(QStringLiteral("shoff"), BuildElf(tableBeyondEnd)),
         QStringLiteral("Error: 61")},
        {"note beyond the end", WriteFile(QStringLiteral("noteoff"), BuildElf(noteBeyondEnd)),
         QStringLiteral("Error: 61")},
        {"truncated ELF", WriteFile(QStringLiteral("truncated"), BuildElf(good).left(40)),
         QStringLiteral("Error: 61")},
        {"text file", WriteFile(QStringLiteral("text"), "1.0.0.56\n"), QStringLiteral("Error: 61")},
        {"empty file", WriteFile(QStringLiteral("empty"), ""), QStringLiteral("Error: 61")},
        {"missing file", dir.filePath(QStringLiteral("nothing")), QStringLiteral("Error: 2")},
        {"folder", folder, QStringLiteral("Error: 21")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VersionInfoText(c.path), c.expected);
    }

    TElfSpec shortNote = good;
    shortNote.desc = {0x00010000};
    EXPECT_THROW(VersionInfoText(WriteFile(QStringLiteral("short"), BuildElf(shortNote))), EError);
}

TEST_F(VersionCheckTest, HttpClientGivesTheBodyUnchanged)
{
    const QByteArray bodies[] = {
        QByteArray("1.0.0.56 \t\r\n\r\n"), QByteArray("Version \xC3\xA9t\xC3\xA9"),
        QByteArray(TIdHTTP::kDefaultMaxBodyBytes, 'x'), // exactly at the limit
    };
    for (const QByteArray& body : bodies) {
        server.Put(QStringLiteral("/v.txt"), body);
        EXPECT_EQ(TIdHTTP().Get(server.Url(QStringLiteral("/v.txt"))), QString::fromUtf8(body));
    }
}

TEST_F(VersionCheckTest, HttpClientFollowsOnlyWebRedirects)
{
    server.Put(QStringLiteral("/new/kelvaro.txt"), "1.0.0.56");
    server.Redirect(QStringLiteral("/old/kelvaro.txt"), server.Url(QStringLiteral("/new/kelvaro.txt")));
    EXPECT_EQ(TIdHTTP().Get(server.Url(QStringLiteral("/old/kelvaro.txt"))), kRunning);

    const QString secret = WriteFile(QStringLiteral("secret.txt"), "not for the network");
    server.Redirect(QStringLiteral("/file.txt"), QStringLiteral("file://") + secret);
    server.Redirect(QStringLiteral("/ftp.txt"), QStringLiteral("ftp://127.0.0.1:%1/x").arg(server.Port()));
    server.Redirect(QStringLiteral("/loop.txt"), server.Url(QStringLiteral("/loop.txt")));
    for (const char* path : {"/file.txt", "/ftp.txt", "/loop.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(TIdHTTP().Get(server.Url(QString::fromLatin1(path))), EError);
    }
    EXPECT_THROW(TIdHTTP().Get(QStringLiteral("file://") + secret), EError);
}

TEST_F(VersionCheckTest, HttpClientGivesUpOnASilentServer)
{
    const TLoopbackSocket silent(true); // accepts connections, never answers
    TIdHTTP http;
    http.totalTimeoutMs = 300;
    EXPECT_THROW(http.Get(silent.Base() + QStringLiteral("kelvaro.txt")), EError);
}

TEST_F(VersionCheckTest, HttpClientStopsWhenCancelled)
{
    TLoopbackSocket silent(true);
    THttpCancel cancel;
    std::optional<QString> error;
    std::thread get([&] {
        try {
            TIdHTTP().Get(silent.Base() + QStringLiteral("kelvaro.txt"), &cancel);
        } catch (const EError& e) {
            error = ErrorMessage(e);
        }
    });
    int connection = -1;
    const bool connected = QTest::qWaitFor([&] { return (connection = silent.TakeConnection()) >= 0; });
    cancel.Cancel();
    get.join();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->endsWith(QStringLiteral("was cancelled."))) << error->toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return TLoopbackSocket::ClientClosed(connection); }));

    // A token once cancelled stops any later GET before it starts.
    server.Put(QStringLiteral("/v.txt"), "1.0.0.56");
    EXPECT_THROW(TIdHTTP().Get(server.Url(QStringLiteral("/v.txt")), &cancel), EError);
}

TEST(VersionBase, DefaultIsTheMakersServerAndTheEnvironmentOverridesIt)
{
    qunsetenv("KELVARO_VERSION_BASE");
    EXPECT_EQ(VersionBaseAddress(), QStringLiteral(KELVARO_DEFAULT_VERSION_BASE));
    EXPECT_TRUE(VersionBaseAddress().endsWith(QStringLiteral("/products/versions/")));
    qputenv("KELVARO_VERSION_BASE", "http://127.0.0.1:9/products/versions/");
    EXPECT_EQ(VersionBaseAddress(), QStringLiteral("http://127.0.0.1:9/products/versions/"));
    qunsetenv("KELVARO_VERSION_BASE");
}
