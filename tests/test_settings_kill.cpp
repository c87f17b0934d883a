#include "TestSupport.h"
#include "platform/XmlDocument.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

using kelvaro::test::ReadTextFile;

namespace {

// The kill delays are random; KELVARO_TEST_SEED replays the ones of a failed run.
std::optional<quint32> Seed()
{
    const QByteArray given = qgetenv("KELVARO_TEST_SEED");
    if (given.isEmpty())
        return QRandomGenerator::system()->generate();
    bool ok = false;
    const quint32 seed = given.toUInt(&ok);
    return ok ? std::optional(seed) : std::nullopt;
}

}  // namespace

// A writer killed at any moment leaves either the old or the new document, never a torn one.
TEST(SettingsWrite, AKilledWriterNeverLeavesATornFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kelvaro.XML"));
    // Large enough that a write takes several system calls.
    QByteArray nodes;
    for (int i = 0; i < 4000; ++i)
        nodes += "<Node Text=\"host-" + QByteArray::number(i) + ".example\" Expanded=\"0\"/>";
    const QByteArray first = "<Kelvaro Version=\"1.0.0.55\"><Address>" + nodes + "</Address></Kelvaro>";
    const QByteArray second = "<Kelvaro Version=\"1.0.0.55\"><Display><Width>121</Width></Display></Kelvaro>";
    kelvaro::TXMLDocument::WriteFileAtomically(path, first);
    const QString firstFile = dir.filePath(QStringLiteral("first"));
    const QString secondFile = dir.filePath(QStringLiteral("second"));
    kelvaro::test::WriteTextFile(firstFile, first);
    kelvaro::test::WriteTextFile(secondFile, second);

    const QString writer = QCoreApplication::applicationDirPath() + QStringLiteral("/settings_writer");
    const std::optional<quint32> given = Seed();
    ASSERT_TRUE(given) << "KELVARO_TEST_SEED is not a number: " << qgetenv("KELVARO_TEST_SEED").constData();
    const quint32 seed = *given;
    std::printf("seed %u (replay with KELVARO_TEST_SEED=%u)\n", seed, seed);
    std::fflush(stdout);
    SCOPED_TRACE(testing::Message() << "KELVARO_TEST_SEED=" << seed);
    QRandomGenerator random(seed);
    for (int round = 0; round < 60; ++round) {
        QProcess process;
        process.start(writer, {path, firstFile, secondFile});
        ASSERT_TRUE(process.waitForReadyRead(10000)) << "writer did not start";
        QThread::usleep(random.bounded(200, 20000));
        process.kill();
        process.waitForFinished(10000);
        const QByteArray now = ReadTextFile(path).toUtf8();
        ASSERT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
        EXPECT_NO_THROW(kelvaro::TXMLDocument::Parse(now, path));
    }
}
