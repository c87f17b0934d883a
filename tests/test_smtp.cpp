// The e-mail alert and the SMTP client against real servers on loopback:
// Debian's aiosmtpd (tests/smtp/server.py) and, for exchanges it will not
// produce, a scripted peer (tests/smtp/scripted.py).
#include "platform/Error.h"
#include "platform/Smtp.h"
#include "probe/EmailAlert.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

QT_BEGIN_NAMESPACE
// Readable values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QJsonArray& a, std::ostream* os)
{
    *os << QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString();
}
QT_END_NAMESPACE

namespace kelvaro {
namespace {

const QString kUser = QStringLiteral("monitor");
const QString kPassword = QStringLiteral("s3cret");

QString ScriptPath(const QString& name)
{
    return QFileInfo(QStringLiteral(__FILE__)).absoluteDir().filePath(QStringLiteral("smtp/") + name);
}

// Debian's interpreter, where aiosmtpd is installed, before any other on PATH.
QString Python()
{
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                             : QStringLiteral("python3");
}

// One server process on a free loopback port with its own store folder
// (the argument "{store}" names it). The script prints its port only once
// its socket listens, so the port accepts from the moment the constructor
// returns; the destructor kills the process.
class TServer {
public:
    TServer(const QString& script, QStringList args)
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
    ~TServer()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    // aiosmtpd; args like {"--mechanisms", "LOGIN", "--require-auth"}.
    static std::unique_ptr<TServer> Smtp(const QStringList& args = {})
    {
        return std::make_unique<TServer>(QStringLiteral("server.py"),
                                         QStringList{QStringLiteral("--store"), QStringLiteral("{store}")} +
                                             args);
    }
    static std::unique_ptr<TServer> Scripted(const QString& mode)
    {
        return std::make_unique<TServer>(QStringLiteral("scripted.py"),
                                         QStringList{mode, QStringLiteral("{store}")});
    }

    int Port() const { return port_; }

    QList<QJsonObject> Messages() const
    {
        QList<QJsonObject> messages;
        for (int n = 1;; ++n) {
            QFile f(QDir(store_.path()).filePath(QStringLiteral("msg-%1.json").arg(n)));
            if (!f.open(QIODevice::ReadOnly))
                return messages;
            messages.append(QJsonDocument::fromJson(f.readAll()).object());
        }
    }
    QList<QJsonObject> AuthAttempts() const
    {
        QList<QJsonObject> attempts;
        for (const QString& line : Lines(QStringLiteral("auth.jsonl")))
            attempts.append(QJsonDocument::fromJson(line.toUtf8()).object());
        return attempts;
    }
    qsizetype Connections() const { return Lines(QStringLiteral("connections.log")).size(); }
    QStringList Transcript() const { return Lines(QStringLiteral("transcript.log")); }

private:
    QStringList Lines(const QString& name) const
    {
        QFile f(QDir(store_.path()).filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir store_;
    QProcess process_;
    int port_ = 0;
};

TAlertOptions OptionsFor(const TServer& server)
{
    TAlertOptions o;
    o.SMTPServer = QStringLiteral("127.0.0.1");
    o.ServerPort = QString::number(server.Port());
    o.FromEmail = QStringLiteral("monitor@kelvaro.test");
    o.EmailSubject = QStringLiteral("Host down");
    o.AlertAddress = QStringLiteral("ops@example.test");
    return o;
}

// The error text of an alert, empty when it went through.
QString AlertError(const TAlertOptions& options, const QString& address = QStringLiteral("gateway.lan"))
{
    try {
        SendAlertMail(options, address);
    } catch (const EError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Sends one message through TIdSMTP directly; the error text, empty on success.
QString SendDirect(const TServer& server, const TIdMessage& message, TIdSMTP* client = nullptr)
{
    TIdSMTP own;
    TIdSMTP& smtp = client ? *client : own;
    smtp.Host = QStringLiteral("127.0.0.1");
    smtp.Port = server.Port();
    smtp.MailAgent = QStringLiteral("Kelvaro");
    try {
        smtp.Connect();
        smtp.Send(message);
        smtp.Disconnect();
    } catch (const EError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

TIdMessage SimpleMessage()
{
    TIdMessage m;
    m.Subject = QStringLiteral("Test");
    m.From = {QStringLiteral("monitor@kelvaro.test"), QStringLiteral("Monitor")};
    m.Sender = m.From;
    m.Recipients.append({QStringLiteral("ops@example.test"), QStringLiteral("Ops")});
    m.Body = QStringList{QStringLiteral("Body")};
    return m;
}

QJsonArray Mailbox(const QString& name, const QString& address)
{
    return QJsonArray{QJsonArray{name, address}};
}

// An unused loopback port: bound, then let go, so a connect is refused.
int ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(EmailAlert, DeliversTheAlertWithEveryHeader)
{
    auto server = TServer::Smtp();
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    ASSERT_EQ(AlertError(OptionsFor(*server), QStringLiteral("router-7.branch.lan")), QString());

    const QList<QJsonObject> messages = server->Messages();
    ASSERT_EQ(messages.size(), 1);
    const QJsonObject m = messages[0];
    EXPECT_EQ(m["mail_from"].toString(), "monitor@kelvaro.test");
    EXPECT_EQ(m["rcpt_tos"].toArray(), QJsonArray{"ops@example.test"});
    EXPECT_TRUE(m["ehlo"].toBool());
    EXPECT_FALSE(m["authenticated"].toBool());
    EXPECT_EQ(m["from"].toArray(), Mailbox("monitor@kelvaro.test", "monitor@kelvaro.test"));
    EXPECT_EQ(m["sender"].toArray(), Mailbox("monitor@kelvaro.test", "monitor@kelvaro.test"));
    EXPECT_EQ(m["to"].toArray(), Mailbox("ops@example.test", "ops@example.test"));
    EXPECT_EQ(m["subject"].toString(), "Host down");
    EXPECT_EQ(m["x_mailer"].toString(), "Kelvaro");
    EXPECT_EQ(m["body"].toString().trimmed(), "Monitor alert for Address: router-7.branch.lan.");
    EXPECT_EQ(m["defects"].toArray(), QJsonArray());

    const QDateTime date = QDateTime::fromString(m["date"].toString(), Qt::ISODate);
    ASSERT_TRUE(date.isValid()) << m["date"].toString().toStdString();
    EXPECT_GE(date, before);
    EXPECT_LE(date, QDateTime::currentDateTimeUtc().addSecs(1));

    const QJsonArray names = m["header_names"].toArray();
    for (const char* name : {"From", "Sender", "To", "Subject", "Date", "X-Mailer"})
        EXPECT_EQ(names.toVariantList().count(QString(name)), 1) << name;
    EXPECT_EQ(server->Connections(), 1);
}

TEST(EmailAlert, BodyNamesTheAddressAsTheBookHoldsIt)
{
    auto server = TServer::Smtp();
    for (const QString& address : {QStringLiteral("192.0.2.17"), QStringLiteral("mail.bücher.example"),
                                   QStringLiteral("%1 %s 100% .dot")}) {
        ASSERT_EQ(AlertError(OptionsFor(*server), address), QString());
        EXPECT_EQ(server->Messages().last()["body"].toString().trimmed(),
                  QStringLiteral("Monitor alert for Address: %1.").arg(address));
    }
}

struct TAuthCase {
    const char* name;
    QStringList serverArgs;
    bool ticked;
    QString user;
    QString password;
    const char* loginMechanism; // the AUTH the server saw, nullptr: none
    const char* error;          // part of the error text, nullptr: delivered
};

class EmailAlertAuth : public ::testing::TestWithParam<TAuthCase> {};

TEST_P(EmailAlertAuth, LogsInOnlyWithLoginOfferedTickedAndAUserName)
{
    const TAuthCase& c = GetParam();
    auto server = TServer::Smtp(c.serverArgs);
    TAlertOptions o = OptionsFor(*server);
    o.Authentication = c.ticked;
    o.Username = c.user;
    o.Password = c.password;

    const QString error = AlertError(o);
    const QList<QJsonObject> attempts = server->AuthAttempts();
    if (c.loginMechanism) {
        ASSERT_EQ(attempts.size(), 1);
        EXPECT_EQ(attempts[0]["mechanism"].toString(), c.loginMechanism);
        EXPECT_EQ(attempts[0]["login"].toString(), c.user);
    } else {
        EXPECT_TRUE(attempts.isEmpty());
    }
    if (c.error) {
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
        EXPECT_TRUE(server->Messages().isEmpty());
    } else {
        EXPECT_EQ(error, QString());
        ASSERT_EQ(server->Messages().size(), 1);
        EXPECT_EQ(server->Messages()[0]["authenticated"].toBool(), c.loginMechanism != nullptr);
    }
    if (!c.password.isEmpty()) {
        EXPECT_FALSE(error.contains(c.password)) << error.toStdString();
    }
}

const QStringList kLoginRequired{"--mechanisms", "LOGIN,PLAIN", "--require-auth"};
const QStringList kLoginOffered{"--mechanisms", "LOGIN"};

INSTANTIATE_TEST_SUITE_P(
    Cases, EmailAlertAuth,
    ::testing::Values(
        TAuthCase{"RightPassword", kLoginRequired, true, kUser, kPassword, "LOGIN", nullptr},
        TAuthCase{"WrongPassword", kLoginRequired, true, kUser, "guess-me", "LOGIN",
                  "535 5.7.8 Authentication credentials invalid"},
        TAuthCase{"NotTicked", kLoginOffered, false, kUser, kPassword, nullptr, nullptr},
        TAuthCase{"NotTickedServerRequires", kLoginRequired, false, kUser, kPassword, nullptr,
                  "530 5.7.0 Authentication required"},
        TAuthCase{"TickedEmptyUserName", kLoginOffered, true, "", kPassword, nullptr, nullptr},
        TAuthCase{"OnlyPlainOffered", {"--mechanisms", "PLAIN"}, true, kUser, kPassword, nullptr, nullptr},
        TAuthCase{"OnlyPlainOfferedAndRequired",
                  {"--mechanisms", "PLAIN", "--require-auth"},
                  true,
                  kUser,
                  kPassword,
                  nullptr,
                  "530 5.7.0 Authentication required"},
        TAuthCase{"NoAuthOffered", {}, true, kUser, kPassword, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<TAuthCase>& info) { return std::string(info.param.name); });

TEST(EmailAlert, UsesHeloWhenEhloIsRefused)
{
    auto server = TServer::Scripted(QStringLiteral("helo"));
    TAlertOptions o = OptionsFor(*server);
    o.Authentication = true; // no EHLO, so no offer of LOGIN: no login
    o.Username = kUser;
    o.Password = kPassword;
    ASSERT_EQ(AlertError(o), QString());

    QStringList verbs;
    for (const QString& line : server->Transcript())
        verbs.append(line.section(u' ', 0, 0).section(u':', 0, 0));
    const qsizetype data = verbs.indexOf("DATA");
    ASSERT_GE(data, 0);
    EXPECT_EQ(verbs.mid(0, data + 1), (QStringList{"CONNECT", "EHLO", "HELO", "MAIL", "RCPT", "DATA"}));
    EXPECT_EQ(verbs.last(), "QUIT");
    EXPECT_EQ(verbs.count("AUTH"), 0);
    EXPECT_TRUE(server->Transcript().contains("MAIL FROM:<monitor@kelvaro.test>"));
    EXPECT_TRUE(server->Transcript().contains("RCPT TO:<ops@example.test>"));
}

TEST(EmailAlert, ErrorTextsNeverCarryThePassword)
{
    auto server = TServer::Scripted(QStringLiteral("echo-password"));
    TAlertOptions o = OptionsFor(*server);
    o.Authentication = true;
    o.Username = kUser;
    o.Password = QStringLiteral("Pa55-Wörd");
    const QString error = AlertError(o);
    EXPECT_TRUE(error.contains("535 5.7.8 Credentials rejected")) << error.toStdString();
    EXPECT_FALSE(error.contains(o.Password)) << error.toStdString();
    EXPECT_FALSE(error.contains(QString::fromLatin1(o.Password.toUtf8().toBase64()))) << error.toStdString();
}

TEST(EmailAlert, ReportsAServerThatCannotBeReached)
{
    TAlertOptions o;
    o.SMTPServer = QStringLiteral("127.0.0.1");
    o.ServerPort = QString::number(ClosedPort());
    o.FromEmail = QStringLiteral("monitor@kelvaro.test");
    o.AlertAddress = QStringLiteral("ops@example.test");
    const QString error = AlertError(o);
    EXPECT_TRUE(error.startsWith(
        QStringLiteral("Could not connect to the SMTP server '127.0.0.1' port %1").arg(o.ServerPort)))
        << error.toStdString();
    EXPECT_TRUE(error.contains("Connection refused")) << error.toStdString();

    o.SMTPServer = QString();
    EXPECT_EQ(AlertError(o), "No SMTP server is set.");
}

TEST(EmailAlert, RefusesAPortTextThatIsNotAPort)
{
    auto server = TServer::Smtp();
    const struct {
        const char* port;
        const char* error;
    } cases[] = {
        {"", "'' is not a valid integer value"},
        {"abc", "'abc' is not a valid integer value"},
        {"25x", "'25x' is not a valid integer value"},
        {"2.5", "'2.5' is not a valid integer value"},
        {"99999999999", "'99999999999' is not a valid integer value"},
        {"0", "0 is not a valid port number (1 to 65535)."},
        {"70000", "70000 is not a valid port number (1 to 65535)."},
        {"-25", "-25 is not a valid port number (1 to 65535)."},
    };
    for (const auto& c : cases) {
        TAlertOptions o = OptionsFor(*server);
        o.ServerPort = c.port;
        EXPECT_EQ(AlertError(o), c.error) << c.port;
    }
    EXPECT_EQ(server->Connections(), 0);
}

TEST(EmailAlert, RefusesAddressesThatWouldChangeTheCommands)
{
    auto server = TServer::Smtp();
    const struct {
        QString address;
        const char* shown; // as the error text shows it
    } cases[] = {
        {"monitor@kelvaro.test\r\nRCPT TO:<victim@example.test>",
         R"(monitor@kelvaro.test\r\nRCPT TO:<victim@example.test>)"},
        {"monitor@kelvaro.test\nBcc: victim@example.test",
         R"(monitor@kelvaro.test\nBcc: victim@example.test)"},
        {"monitor@kelvaro.test\r", R"(monitor@kelvaro.test\r)"},
        {"ops@example.test> NOTIFY=NEVER", "ops@example.test> NOTIFY=NEVER"},
        {"<ops@example.test", "<ops@example.test"},
        {QStringLiteral("ops@example.test") + QChar(0) + QChar(0x7f), R"(ops@example.test\x00\x7F)"},
    };
    for (const auto& c : cases) {
        for (bool asSender : {true, false}) {
            TAlertOptions o = OptionsFor(*server);
            (asSender ? o.FromEmail : o.AlertAddress) = c.address;
            EXPECT_EQ(AlertError(o),
                      QStringLiteral("'%1' is not a valid e-mail address: it must not contain line "
                                     "breaks, control characters or angle brackets.")
                          .arg(c.shown));
        }
    }
    EXPECT_EQ(server->Connections(), 0);
    EXPECT_TRUE(server->Messages().isEmpty());
}

TEST(EmailAlert, LineBreaksInTheSubjectStayInsideTheSubject)
{
    auto server = TServer::Smtp();
    for (const QString& subject :
         {QStringLiteral("Down\r\nBcc: victim@example.test"),
          QStringLiteral("Down\nBcc: victim@example.test"), QStringLiteral("Down\rBcc: victim@example.test"),
          QStringLiteral("Down\r\n\r\nfake body")}) {
        TAlertOptions o = OptionsFor(*server);
        o.EmailSubject = subject;
        ASSERT_EQ(AlertError(o), QString());
        const QJsonObject m = server->Messages().last();
        EXPECT_EQ(m["subject"].toString(), subject);
        EXPECT_FALSE(m["header_names"].toArray().contains("Bcc"));
        EXPECT_EQ(m["rcpt_tos"].toArray(), QJsonArray{"ops@example.test"});
        EXPECT_EQ(m["body"].toString().trimmed(), "Monitor alert for Address: gateway.lan.");
        EXPECT_EQ(m["defects"].toArray(), QJsonArray());
    }
}

TEST(EmailAlert, NonAsciiSubjectsArriveAsTyped)
{
    auto server = TServer::Smtp();
    const QString subjects[] = {
        QStringLiteral("Überwachung: Ausfall"),
        QStringLiteral("東京のサーバーが応答しません"),
        QStringLiteral("🚨 Alarm 🚨"),
        QStringLiteral("=?UTF-8?B?SGVsbG8=?="), // must not be read as an encoded word
        QStringLiteral("äöü€😀x").repeated(40),  // many encoded words; none may split a character
        QStringLiteral("a").repeated(2000),     // longer than a header line may be
    };
    for (const QString& subject : subjects) {
        TAlertOptions o = OptionsFor(*server);
        o.EmailSubject = subject;
        ASSERT_EQ(AlertError(o), QString());
        EXPECT_EQ(server->Messages().last()["subject"].toString(), subject);
        EXPECT_EQ(server->Messages().last()["defects"].toArray(), QJsonArray());
    }
    for (const QString& line :
         QString::fromUtf8(server->Messages().last()["raw"].toString().toUtf8()).split("\r\n"))
        EXPECT_LE(line.size(), 998);
}

TEST(SmtpMessage, DisplayNamesArriveAsTyped)
{
    auto server = TServer::Smtp();
    const struct {
        QString name;
        QString received;
    } cases[] = {
        {"Ops Team", "Ops Team"},
        {"monitor@kelvaro.test", "monitor@kelvaro.test"},
        {"Ops \"Night\" Team, Berlin", "Ops \"Night\" Team, Berlin"},
        {"back\\slash (paren) <angle> ;:", "back\\slash (paren) <angle> ;:"},
        {"Jürgen Müller", "Jürgen Müller"},
        {"=?UTF-8?B?SGk=?=", "=?UTF-8?B?SGk=?="},
        {"", ""},
        // Readers refuse a line break in a name; it arrives as a space, never as a header.
        {"Ops\r\nBcc: victim@example.test", "Ops Bcc: victim@example.test"},
        {"Ops\nTo: victim@example.test", "Ops To: victim@example.test"},
    };
    for (const auto& c : cases) {
        TIdMessage m = SimpleMessage();
        m.From.Name = c.name;
        m.Sender.Name = c.name;
        m.Recipients[0].Name = c.name;
        ASSERT_EQ(SendDirect(*server, m), QString()) << c.name.toStdString();
        const QJsonObject r = server->Messages().last();
        EXPECT_EQ(r["from"].toArray(), Mailbox(c.received, "monitor@kelvaro.test")) << c.name.toStdString();
        EXPECT_EQ(r["sender"].toArray(), Mailbox(c.received, "monitor@kelvaro.test")) << c.name.toStdString();
        EXPECT_EQ(r["to"].toArray(), Mailbox(c.received, "ops@example.test")) << c.name.toStdString();
        EXPECT_EQ(r["rcpt_tos"].toArray(), QJsonArray{"ops@example.test"});
        EXPECT_EQ(r["defects"].toArray(), QJsonArray()) << c.name.toStdString();
        for (const char* header : {"From", "Sender", "To"})
            EXPECT_EQ(r["header_names"].toArray().toVariantList().count(QString(header)), 1)
                << c.name.toStdString();
    }
}

TEST(SmtpMessage, BodyLinesSurviveDotStuffingAndLineBreaks)
{
    auto server = TServer::Smtp();
    TIdMessage m = SimpleMessage();
    m.Body = QStringList{".hidden", ".", "..two", "one\ntwo\r\nthree\rfour", "ünïcödé"};
    ASSERT_EQ(SendDirect(*server, m), QString());
    EXPECT_EQ(server->Messages().last()["body"].toString().split("\r\n"),
              (QStringList{".hidden", ".", "..two", "one", "two", "three", "four", "ünïcödé", ""}));
}

TEST(EmailAlert, EachAlertGoesToTheServerOfThatMoment)
{
    auto first = TServer::Smtp();
    auto second = TServer::Smtp({"--mechanisms", "LOGIN"});
    TAlertOptions o = OptionsFor(*first);
    ASSERT_EQ(AlertError(o), QString());

    o.ServerPort = QString::number(second->Port());
    o.Authentication = true;
    o.Username = kUser;
    o.Password = kPassword;
    o.AlertAddress = QStringLiteral("night-shift@example.test");
    ASSERT_EQ(AlertError(o), QString());

    ASSERT_EQ(first->Messages().size(), 1);
    EXPECT_EQ(first->Messages()[0]["rcpt_tos"].toArray(), QJsonArray{"ops@example.test"});
    EXPECT_EQ(first->Connections(), 1);
    ASSERT_EQ(second->Messages().size(), 1);
    EXPECT_EQ(second->Messages()[0]["rcpt_tos"].toArray(), QJsonArray{"night-shift@example.test"});
    EXPECT_TRUE(second->Messages()[0]["authenticated"].toBool());
}

TEST(SmtpClient, ASilentServerEndsInAnErrorAfterTheReadTimeout)
{
    auto server = TServer::Scripted(QStringLiteral("silent"));
    TIdSMTP smtp;
    smtp.ReadTimeout = 500;
    EXPECT_EQ(SendDirect(*server, SimpleMessage(), &smtp),
              "The SMTP server '127.0.0.1' did not answer within 0.5 seconds.");
    EXPECT_FALSE(smtp.Connected());
}

} // namespace
} // namespace kelvaro
