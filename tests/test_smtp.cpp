// The e-mail alert and the SMTP client against real servers on loopback:
// Debian's aiosmtpd (tests/smtp/server.py), in the clear and over TLS with a
// certificate authority made for the test, and, for exchanges it will not
// produce, a scripted peer (tests/smtp/scripted.py).
#include "platform/Error.h"
#include "platform/Smtp.h"
#include "probe/EmailAlert.h"
#include "tests/smtp/SmtpServer.h"
#include "tests/smtp/TestPki.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stand in the
// namespace QString and QJsonArray belong to. The Qt macros open that namespace where Qt was built
// with one and expand to nothing elsewhere. Outside it, a failed comparison would fall back to
// GoogleTest's generic printing.
QT_BEGIN_NAMESPACE
// Readable values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
// Compact form keeps the whole array on one line of the failure message.
inline void PrintTo(const QJsonArray& a, std::ostream* os)
{
    *os << QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString();
}
QT_END_NAMESPACE

namespace kelvaro {
namespace {

using test::TServer;
using test::TTestPki;

// The login the aiosmtpd servers accept: in the table of EmailAlertAuth this pair gets through,
// and the same name with another password gets a 535.
const QString kUser = QStringLiteral("monitor");
const QString kPassword = QStringLiteral("s3cret");

// Settings for an alert to a server on loopback. Login and security keep the defaults of
// TAlertOptions, so a test that needs them sets them on its own copy. The port goes in as text
// because the option is a text field, which RefusesAPortTextThatIsNotAPort relies on.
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
    // Just EError becomes a text. An exception of another type leaves the function, and GoogleTest
    // reports it as a failure of the test, so it cannot pass for an expected error text.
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
    // A client handed in keeps what the caller set on it, such as ReadTimeout and UseTLS; host,
    // port and mail agent are overwritten below. Without one, a client with default settings
    // serves for this one message.
    TIdSMTP& smtp = client ? *client : own;
    smtp.Host = QStringLiteral("127.0.0.1");
    smtp.Port = server.Port();
    smtp.MailAgent = QStringLiteral("Kelvaro");
    try {
        smtp.Connect();
        smtp.Send(message);
        // Disconnect stands inside the try, so an error while closing counts as well. When Connect
        // or Send throws, it is skipped: the caller then sees the client as the failure left it,
        // which ASilentServerEndsInAnErrorAfterTheReadTimeout checks with Connected().
        smtp.Disconnect();
    } catch (const EError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// A valid message with one recipient and one body line. Tests change the field they are about and
// leave the rest, so a difference at the server comes from that field.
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

// The form in which the server reports an address header: a list of pairs of name and address,
// here with a single pair. Comparing the whole list also catches an extra mailbox in the header.
QJsonArray Mailbox(const QString& name, const QString& address)
{
    return QJsonArray{QJsonArray{name, address}};
}

// An unused loopback port: bound, then let go, so a connect is refused.
int ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero the structure, and a port of 0 asks the kernel to pick a free one at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // After bind the structure still holds port 0; getsockname fills in the port the kernel
    // picked. It is in network byte order, hence ntohs on return.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(EmailAlert, DeliversTheAlertWithEveryHeader)
{
    auto server = TServer::Smtp();
    // The Date header counts whole seconds: a mail sent at 12:00:00.9 is stamped 12:00:00, which
    // lies before a start taken at 12:00:00.8. The second of slack here and at the upper bound
    // absorbs that.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    ASSERT_EQ(AlertError(OptionsFor(*server), QStringLiteral("router-7.branch.lan")), QString());

    const QList<QJsonObject> messages = server->Messages();
    // An ASSERT, because messages[0] below needs an element to be there.
    ASSERT_EQ(messages.size(), 1);
    const QJsonObject m = messages[0];
    EXPECT_EQ(m["mail_from"].toString(), "monitor@kelvaro.test");
    EXPECT_EQ(m["rcpt_tos"].toArray(), QJsonArray{"ops@example.test"});
    EXPECT_TRUE(m["ehlo"].toBool());
    EXPECT_FALSE(m["authenticated"].toBool());
    // The options hold addresses but no display names, so the address stands in for the name too.
    EXPECT_EQ(m["from"].toArray(), Mailbox("monitor@kelvaro.test", "monitor@kelvaro.test"));
    EXPECT_EQ(m["sender"].toArray(), Mailbox("monitor@kelvaro.test", "monitor@kelvaro.test"));
    EXPECT_EQ(m["to"].toArray(), Mailbox("ops@example.test", "ops@example.test"));
    EXPECT_EQ(m["subject"].toString(), "Host down");
    EXPECT_EQ(m["x_mailer"].toString(), "Kelvaro");
    // The body ends with a line break on the wire; trimmed() takes it off before the comparison.
    EXPECT_EQ(m["body"].toString().trimmed(), "Monitor alert for Address: router-7.branch.lan.");
    EXPECT_EQ(m["defects"].toArray(), QJsonArray());

    const QDateTime date = QDateTime::fromString(m["date"].toString(), Qt::ISODate);
    ASSERT_TRUE(date.isValid()) << m["date"].toString().toStdString();
    EXPECT_GE(date, before);
    EXPECT_LE(date, QDateTime::currentDateTimeUtc().addSecs(1));

    // Each header must be there exactly once. A count of 0 means it is missing; 2 would mean the
    // client and some other step both wrote it. The detour over QVariantList gives a count by
    // value, which QJsonArray does not have.
    const QJsonArray names = m["header_names"].toArray();
    for (const char* name : {"From", "Sender", "To", "Subject", "Date", "Message-ID", "X-Mailer"})
        EXPECT_EQ(names.toVariantList().count(QString(name)), 1) << name;
    EXPECT_EQ(server->Connections(), 1);
}

TEST(EmailAlert, BodyNamesTheAddressAsTheBookHoldsIt)
{
    auto server = TServer::Smtp();
    // The third address holds placeholders of QString::arg and printf as well as a lone percent
    // sign. They must come through as plain text, which fails if the finished body is used as a
    // format once more. The umlaut must arrive as typed too, not in its ASCII form for DNS.
    for (const QString& address : {QStringLiteral("192.0.2.17"), QStringLiteral("mail.bücher.example"),
                                   QStringLiteral("%1 %s 100% .dot")}) {
        ASSERT_EQ(AlertError(OptionsFor(*server), address), QString());
        EXPECT_EQ(server->Messages().last()["body"].toString().trimmed(),
                  QStringLiteral("Monitor alert for Address: %1.").arg(address));
    }
}

// One row of the table: how the server is started, what the user has set, and what must come of
// it. The two expectations are independent: a wrong password gives both an AUTH and an error, a
// server that requires a login the user has not ticked gives an error without AUTH.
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

// Three things must come together for a login: the server offers LOGIN, the box is ticked and the
// user name is not empty. If one is missing, the mail is tried without a login, and it is up to
// the server to take it or answer 530.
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
        // Exactly one attempt, also after a refusal: the client must not try the same password
        // again or go on to another mechanism. The ASSERT also guards the index below.
        ASSERT_EQ(attempts.size(), 1);
        EXPECT_EQ(attempts[0]["mechanism"].toString(), c.loginMechanism);
        EXPECT_EQ(attempts[0]["login"].toString(), c.user);
    } else {
        EXPECT_TRUE(attempts.isEmpty());
    }
    if (c.error) {
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
        // A refused login or sender must end the exchange before any mail is taken.
        EXPECT_TRUE(server->Messages().isEmpty());
    } else {
        EXPECT_EQ(error, QString());
        ASSERT_EQ(server->Messages().size(), 1);
        // The server's own view of the session must agree with the table: authenticated exactly
        // when a login was expected.
        EXPECT_EQ(server->Messages()[0]["authenticated"].toBool(), c.loginMechanism != nullptr);
    }
    // Each string contains the empty string, so without this condition the check would fail for a
    // row with an empty password.
    if (!c.password.isEmpty()) {
        EXPECT_FALSE(error.contains(c.password)) << error.toStdString();
    }
}

// PLAIN is offered beside LOGIN here, and the rows still expect LOGIN, so the choice of mechanism
// is tested as well.
const QStringList kLoginRequired{"--mechanisms", "LOGIN,PLAIN", "--require-auth"};
// A login is offered but not demanded. A mail sent without one is accepted, so a row that expects
// no AUTH can expect delivery too.
const QStringList kLoginOffered{"--mechanisms", "LOGIN"};

// The lambda at the end turns the row's name into the test's name. GoogleTest needs these to be
// unique and made of letters, digits and underscores, so a new row's name must keep to that.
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
    // indexOf gives -1 when the exchange did not get as far as DATA; stopping here names that
    // cause instead of failing on an empty list below.
    ASSERT_GE(data, 0);
    // HELO must follow the refused EHLO on the same connection, as a second CONNECT would show up
    // in the list. The order is compared up to DATA; after that just the closing QUIT matters.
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
    // The ö takes two bytes in UTF-8. AUTH LOGIN sends the password as Base64 of its bytes, so the
    // error text is searched both for the password as typed and for that Base64 form.
    o.Password = QStringLiteral("Pa55-Wörd");
    const QString error = AlertError(o);
    // The server's code and the harmless part of its text must still be shown: dropping the whole
    // reply would hide the password but also the reason.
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
    // The system's own reason must be part of the text, so the user can tell a refused connection
    // from other failures.
    EXPECT_TRUE(error.contains("Connection refused")) << error.toStdString();

    // The port is still the closed one. An empty server name has to be reported for itself, not as
    // a failed connection.
    o.SMTPServer = QString();
    EXPECT_EQ(AlertError(o), "No SMTP server is set.");
}

TEST(EmailAlert, RefusesAPortTextThatIsNotAPort)
{
    auto server = TServer::Smtp();
    // Two checks in a row: the text must be an integer, and then lie in 1 to 65535. "70000" and
    // "-25" pass the first and fail the second with the range text. "99999999999" does not fit a
    // 32-bit integer, so it already fails the first.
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
    // One server serves all rows, so a count of 0 at the end shows that each bad port was refused
    // before a connection was opened.
    EXPECT_EQ(server->Connections(), 0);
}

TEST(EmailAlert, RefusesAddressesThatWouldChangeTheCommands)
{
    auto server = TServer::Smtp();
    // The address goes between angle brackets into MAIL FROM and RCPT TO. A line break in it would
    // start a second command, and a '>' would end the address early and let parameters such as
    // NOTIFY follow. The error text shows control characters as escapes, so the raw strings hold a
    // backslash and a letter, not the character itself.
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
        // Each address is tried as sender and as recipient, with the other one left valid, so both
        // paths must have the check.
        for (bool asSender : {true, false}) {
            TAlertOptions o = OptionsFor(*server);
            (asSender ? o.FromEmail : o.AlertAddress) = c.address;
            EXPECT_EQ(AlertError(o),
                      QStringLiteral("'%1' is not a valid e-mail address: it must not contain line "
                                     "breaks, control characters or angle brackets.")
                          .arg(c.shown));
        }
    }
    // The check comes before the connection: a bad recipient must not be found out after MAIL FROM
    // has gone to the server.
    EXPECT_EQ(server->Connections(), 0);
    EXPECT_TRUE(server->Messages().isEmpty());
}

// Encoded words would carry a control character intact into the reader's
// subject line: each arrives as a space, CRLF as one.
TEST(EmailAlert, ControlCharactersInTheSubjectArriveAsSpaces)
{
    auto server = TServer::Smtp();
    // Two line breaks give two spaces: "Down\r\n\r\nfake body" has two CRLF pairs, each replaced
    // once. Of an escape sequence just the ESC goes, so "[31m" stays as text. U+0085, U+2028 and
    // U+2029 lie outside ASCII but break lines for many readers, so they count as well.
    const struct {
        QString subject;
        QString received;
    } cases[] = {
        {"Down\r\nBcc: victim@example.test", "Down Bcc: victim@example.test"},
        {"Down\nBcc: victim@example.test", "Down Bcc: victim@example.test"},
        {"Down\rBcc: victim@example.test", "Down Bcc: victim@example.test"},
        {"Down\r\n\r\nfake body", "Down  fake body"},
        {"Down\tnow", "Down now"},
        {QStringLiteral("Down") + QChar(0) + QStringLiteral("now"), "Down now"},
        {"Down\x1b[31m red", "Down [31m red"},
        {"Down\x7fnow", "Down now"},
        {QStringLiteral("Ausfall\u0085jetzt"), "Ausfall jetzt"},
        {QStringLiteral("Ausfall\u2028jetzt\u2029!"), "Ausfall jetzt !"},
        {QStringLiteral("Überwachung:\r\nAusfall\tjetzt"), QStringLiteral("Überwachung: Ausfall jetzt")},
    };
    for (const auto& c : cases) {
        TAlertOptions o = OptionsFor(*server);
        o.EmailSubject = c.subject;
        ASSERT_EQ(AlertError(o), QString());
        const QJsonObject m = server->Messages().last();
        EXPECT_EQ(m["subject"].toString(), c.received);
        // The text behind the line break must stay in the subject: not a header of its own, not a
        // recipient and not the start of the body.
        EXPECT_FALSE(m["header_names"].toArray().contains("Bcc"));
        EXPECT_EQ(m["rcpt_tos"].toArray(), QJsonArray{"ops@example.test"});
        EXPECT_EQ(m["body"].toString().trimmed(), "Monitor alert for Address: gateway.lan.");
        EXPECT_EQ(m["defects"].toArray(), QJsonArray());
    }
}

TEST(EmailAlert, NonAsciiSubjectsArriveAsTyped)
{
    auto server = TServer::Smtp();
    // The fifth subject has 14 bytes in each group of six characters (2+2+2+3+4+1), so 560 bytes
    // in all. An encoded word may be 75 characters long at most, so the text needs many, and each
    // must hold whole characters to decode by itself.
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
    // The last message is the one with 2000 letters and no space at which to fold. 998 is the
    // limit for a line without its CRLF, so the subject can keep to it only by being split in a
    // way the reader joins again without a trace.
    for (const QString& line :
         QString::fromUtf8(server->Messages().last()["raw"].toString().toUtf8()).split("\r\n"))
        EXPECT_LE(line.size(), 998);
}

TEST(SmtpMessage, DisplayNamesArriveAsTyped)
{
    auto server = TServer::Smtp();
    // Quotes, commas, parentheses, angle brackets, colons and semicolons have a meaning in address
    // headers; unquoted, "Ops \"Night\" Team, Berlin" would read as two mailboxes. A name that
    // looks like an encoded word must arrive as that text, undecoded.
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
        // The same name goes into all three address headers, so each of them must encode it
        // properly.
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
        // A count of 1 shows that the name with "\nTo: " in it did not add a second To header.
        for (const char* header : {"From", "Sender", "To"})
            EXPECT_EQ(r["header_names"].toArray().toVariantList().count(QString(header)), 1)
                << c.name.toStdString();
    }
}

TEST(SmtpMessage, BodyLinesSurviveDotStuffingAndLineBreaks)
{
    auto server = TServer::Smtp();
    TIdMessage m = SimpleMessage();
    // In the DATA phase a line with a single dot ends the message, so the sender doubles a leading
    // dot and the receiver takes one off again. "." and "..two" must come back unchanged. An entry
    // may hold line breaks itself: LF, CRLF and a lone CR each start a new line, so the fourth
    // entry arrives as four.
    m.Body = QStringList{".hidden", ".", "..two", "one\ntwo\r\nthree\rfour", "ünïcödé"};
    ASSERT_EQ(SendDirect(*server, m), QString());
    // The empty last entry comes from the split: the body ends with CRLF, and nothing follows it.
    EXPECT_EQ(server->Messages().last()["body"].toString().split("\r\n"),
              (QStringList{".hidden", ".", "..two", "one", "two", "three", "four", "ünïcödé", ""}));
}

// Mail readers and filters thread and deduplicate by Message-ID; a message
// without one gets one from the server, in the server's domain.
TEST(SmtpMessage, EveryMessageHasItsOwnIdInTheSendersDomain)
{
    auto server = TServer::Smtp();
    const TAlertOptions o = OptionsFor(*server);
    try {
        // The first two alerts have the same options and address and may fall into the same
        // second, so neither content nor a time in seconds is enough to make the id unique.
        SendAlertMail(o, QStringLiteral("gw.lan"));
        SendAlertMail(o, QStringLiteral("gw.lan"));
        SendRecoveryMail(o, QStringLiteral("gw.lan"), {});
    } catch (const EError& e) {
        // FAIL leaves the test at once; the checks below would otherwise run on fewer than three
        // messages.
        FAIL() << e.what();
    }
    QSet<QString> ids;
    for (const QJsonObject& m : server->Messages()) {
        const QString id = m["message_id"].toString();
        // The server's parser reports a malformed msg-id as a defect.
        EXPECT_EQ(m["defects"].toArray(), QJsonArray()) << id.toStdString();
        EXPECT_TRUE(QRegularExpression(R"(^<[^<>@\s]+@kelvaro\.test>$)").match(id).hasMatch())
            << id.toStdString();
        EXPECT_EQ(m["header_names"].toArray().toVariantList().count(QStringLiteral("Message-ID")), 1);
        ids.insert(id);
    }
    // The set drops duplicates, so three ids mean three messages with three different ids.
    EXPECT_EQ(ids.size(), 3);
}

// The part after the '@' of the From address where a msg-id can hold it,
// else this host's name.
TEST(SmtpMessage, MessageIdDomainComesFromTheSender)
{
    char name[256] = {};
    // One byte less than the zeroed array: gethostname need not end a name it had to cut with a
    // NUL, and the last byte supplies it.
    gethostname(name, sizeof name - 1);
    // The host name counts just when it is made of letters, digits, dots and hyphens, with a
    // letter or digit at both ends. A name like "my_host" fails the pattern, and "localhost" is
    // expected in its place.
    const QString host = QRegularExpression(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"))
                                 .match(QString::fromLatin1(name))
                                 .hasMatch()
                             ? QString::fromLatin1(name)
                             : QStringLiteral("localhost");
    const struct {
        QString from;
        QString domain;
    } cases[] = {
        {"monitor@kelvaro.test", "kelvaro.test"},
        {"monitor@Mail.Kelvaro.Test.", "mail.kelvaro.test"},
        {"a@b@kelvaro.test", "kelvaro.test"},
        {"monitor@bücher.example", "xn--bcher-kva.example"},
        {"monitor@[192.0.2.1]", "[192.0.2.1]"},
        {"monitor@[IPv6:2001:db8::1]", "[IPv6:2001:db8::1]"},
        {"monitor", host},
        {"monitor@", host},
        {"monitor@kelvaro..test", host},
        {"monitor@kel varo.test", host},
        {"monitor@[a[b]", host},
        {"", host},
    };
    for (const auto& c : cases) {
        TIdMessage m = SimpleMessage();
        m.From = {c.from, QString()};
        // An empty Sender leaves From as the one place the domain can come from.
        m.Sender = {};
        // The text is built without a server, so addresses that a server or the client might
        // refuse can be tested as well.
        const QByteArray text = m.EncodedMessage(QString());
        // The line breaks on both sides tie the pattern to one whole header line. The first group
        // is the unique part, the second the domain compared below.
        const QRegularExpressionMatch id =
            QRegularExpression(QStringLiteral("\r\nMessage-ID: <([^<>@\\s]+)@([^<>\\s]+)>\r\n"))
                .match(QString::fromLatin1(text));
        ASSERT_TRUE(id.hasMatch()) << c.from.toStdString() << "\n" << text.toStdString();
        EXPECT_EQ(id.captured(2), c.domain) << c.from.toStdString();
        // Each build of the same message is a new message.
        EXPECT_NE(text, m.EncodedMessage(QString()));
    }
}

TEST(EmailAlert, EachAlertGoesToTheServerOfThatMoment)
{
    auto first = TServer::Smtp();
    auto second = TServer::Smtp({"--mechanisms", "LOGIN"});
    // The same options object is changed between the two alerts. Port, login and recipient of the
    // second must come from its values at that moment, with nothing kept from the first, neither a
    // connection nor a setting.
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
    // Still one connection: the second alert did not touch the first server.
    EXPECT_EQ(first->Connections(), 1);
    ASSERT_EQ(second->Messages().size(), 1);
    EXPECT_EQ(second->Messages()[0]["rcpt_tos"].toArray(), QJsonArray{"night-shift@example.test"});
    EXPECT_TRUE(second->Messages()[0]["authenticated"].toBool());
}

TEST(SmtpClient, ASilentServerEndsInAnErrorAfterTheReadTimeout)
{
    // The same silence meets two different waits: in the clear the client waits for the greeting,
    // with implicit TLS for the handshake. Each has its own text, and both must be bounded by
    // ReadTimeout.
    const struct {
        TIdUseTLS security;
        const char* error;
    } cases[] = {
        {utNoTLSSupport, "The SMTP server '127.0.0.1' did not answer within 0.5 seconds."},
        {utUseImplicitTLS, "The TLS handshake with the SMTP server '127.0.0.1' did not complete in time."},
    };
    auto server = TServer::Scripted(QStringLiteral("silent"));
    for (const auto& c : cases) {
        TIdSMTP smtp;
        // In milliseconds; the first error text shows it as 0.5 seconds.
        smtp.ReadTimeout = 500;
        smtp.UseTLS = c.security;
        EXPECT_EQ(SendDirect(*server, SimpleMessage(), &smtp), c.error);
        // A timeout must not leave the client connected: a late answer could otherwise be taken
        // for the reply to a later command.
        EXPECT_FALSE(smtp.Connected());
    }
}

// One job's cancel ends its exchange with a silent server at once and its
// later ones at their start; an exchange outside the job goes on as ever.
TEST(SmtpClient, ACancelEndsTheExchangesOfItsJobAtOnce)
{
    auto server = TServer::Scripted(QStringLiteral("silent"));
    TMailCancel cancel;
    // The job's thread writes both texts and this thread reads them after join(), so they need no
    // lock.
    QString first, later;
    std::thread job([&] {
        // The cancel is not passed to the client; the scope object ties it to what this thread
        // sends while the scope lives. It must therefore be made in the job's thread, before the
        // first exchange.
        const TMailCancelScope scope(cancel);
        TIdSMTP smtp;
        smtp.ReadTimeout = 60000; // the cancel ends the wait long before
        first = SendDirect(*server, SimpleMessage(), &smtp);
        later = SendDirect(*server, SimpleMessage());
    });
    const QDeadlineTimer deadline(60000);
    // Cancelling before the server has seen the connection would end the first exchange at its
    // start and test the wrong case. The deadline bounds the wait, so the test goes on to cancel
    // and join even if the connection does not come.
    while (!server->Transcript().contains(QStringLiteral("CONNECT")) && !deadline.hasExpired())
        QThread::msleep(5);
    cancel.Cancel();
    job.join();
    EXPECT_TRUE(cancel.Cancelled());
    // The two texts tell the cases apart: the first exchange was cut off while waiting for the
    // greeting, the later one did not get a connection at all.
    EXPECT_EQ(first, QStringLiteral("The SMTP server closed the connection."));
    EXPECT_EQ(later,
              QStringLiteral("Could not connect to the SMTP server '127.0.0.1' port %1: Operation canceled.")
                  .arg(server->Port()));

    // The job is already cancelled here, yet this client must run into its own timeout as usual. A
    // cancel that worked for the whole process would give the text of the later exchange instead.
    TIdSMTP outside;
    outside.ReadTimeout = 500;
    EXPECT_EQ(SendDirect(*server, SimpleMessage(), &outside),
              QStringLiteral("The SMTP server '127.0.0.1' did not answer within 0.5 seconds."));
}

// What the server sent is quoted readably: a raw NUL would end the error
// box's text right there, other bytes would show as nothing or as garbage.
TEST(SmtpClient, RepliesThatAreNotSmtpAreQuotedReadably)
{
    // The length is given because the bytes include a NUL, where a plain C string would end. Five
    // bytes repeated 30 times make 150; the text is cut after 100, so 20 repeats are expected,
    // followed by dots outside the quotes.
    const QByteArray junk = QByteArray("\x16\x03\x01\x00\xff", 5).repeated(30);
    // Bytes that are not printable ASCII appear as a backslash, x and two hex digits. In the first
    // row "\x00220" is therefore the NUL followed by the text 220. The é of the fourth row shows
    // as its two UTF-8 bytes, C3 and A9.
    const struct {
        QByteArray greeting;
        QString error;
    } cases[] = {
        {QByteArray(1, '\0') + "220 scripted.test ready",
         R"(The SMTP server sent a reply that is not SMTP: "\x00220 scripted.test ready".)"},
        {QByteArray(1, '\0'), R"(The SMTP server sent a reply that is not SMTP: "\x00".)"},
        {"HTTP/1.1 400 Bad Request",
         R"(The SMTP server sent a reply that is not SMTP: "HTTP/1.1 400 Bad Request".)"},
        {"22\xc3\xa9 caf\xc3\xa9",
         R"(The SMTP server sent a reply that is not SMTP: "22\xC3\xA9 caf\xC3\xA9".)"},
        // Cut after 100 bytes.
        {junk, "The SMTP server sent a reply that is not SMTP: \"" +
                   QStringLiteral(R"(\x16\x03\x01\x00\xFF)").repeated(20) + "\"...."},
        // An SMTP reply whose text holds a NUL is shown whole too.
        {QByteArray("554 5.3.2 no") + '\0' + " service",
         R"(The SMTP server refused the connection: 554 5.3.2 no\x00 service)"},
    };
    for (const auto& c : cases) {
        // The script name carries the greeting as hex, so NUL and bytes above 0x7F reach the peer
        // unchanged. Each row needs its own server because the greeting is fixed at its start.
        auto server =
            TServer::Scripted(QStringLiteral("greeting=") + QString::fromLatin1(c.greeting.toHex()));
        EXPECT_EQ(SendDirect(*server, SimpleMessage()), c.error) << c.greeting.toHex().toStdString();
        EXPECT_TRUE(server->Messages().isEmpty());
    }
}

// The body's lines after the alert's own: the window's lines and the grid's
// figures, whatever they hold, never leave the body.
TEST(EmailAlert, EvidenceFollowsTheAlertLineAndStaysInTheBody)
{
    auto server = TServer::Smtp();
    TAlertEvidence evidence;
    // Host names in these lines come from outside. The fourth line holds the sequence that ends a
    // message and a MAIL command behind it; the lone dot and the Bcc line test the same for a
    // whole line.
    evidence.Lines = {"12:00.01- Reply from 192.0.2.1 [gw.lan] bytes=1044 time=1ms TTL=64",
                      "12:00.04- Request timed out.", ".",
                      "12:00.07- Reply from 192.0.2.1 [evil\r\n.\r\nMAIL FROM:<x@evil.test>] bytes=1044",
                      "Bcc: victim@example.test"};
    evidence.Figures = {"Longest Trip: 1 ms", "Packets Lost: 2 of 3", "Trend: =!!"};
    try {
        SendAlertMail(OptionsFor(*server), QStringLiteral("gw.lan"), evidence);
    } catch (const EError& e) {
        FAIL() << e.what();
    }
    ASSERT_EQ(server->Messages().size(), 1);
    const QJsonObject m = server->Messages()[0];
    // The line with the breaks in it arrives as three body lines, its dot among them, and the text
    // after the dot is still body. A blank line stands before each of the two headings, and the
    // last empty entry is the end of the final CRLF.
    EXPECT_EQ(m["body"].toString().split("\r\n"),
              (QStringList{"Monitor alert for Address: gw.lan.", "", "Last lines of the monitor window:",
                           "12:00.01- Reply from 192.0.2.1 [gw.lan] bytes=1044 time=1ms TTL=64",
                           "12:00.04- Request timed out.", ".", "12:00.07- Reply from 192.0.2.1 [evil", ".",
                           "MAIL FROM:<x@evil.test>] bytes=1044", "Bcc: victim@example.test", "",
                           "Monitor grid:", "Longest Trip: 1 ms", "Packets Lost: 2 of 3", "Trend: =!!", ""}));
    EXPECT_EQ(m["mail_from"].toString(), "monitor@kelvaro.test");
    EXPECT_EQ(m["rcpt_tos"].toArray(), QJsonArray{"ops@example.test"});
    EXPECT_FALSE(m["header_names"].toArray().contains("Bcc"));
    EXPECT_EQ(m["defects"].toArray(), QJsonArray());
}

TEST(SmtpMessage, BodyLinesLongerThan998BytesGoOnOverSeveralLines)
{
    auto server = TServer::Smtp();
    // 2500 bytes need three lines: 998, 998 and 504.
    const QString ascii = QStringLiteral("a").repeated(2500);
    // Each group has 9 bytes, 2700 in all. 110 groups make 990; ü and € bring it to 995, and the
    // next character would make 999. The first line can hold no more than 995 bytes, and three
    // lines are enough for the text.
    const QString wide = QStringLiteral("ü€😀").repeated(300); // 2, 3 and 4 bytes: cuts fall everywhere
    // NUL, bell and form feed arrive as question marks, the tab stays. The NUL is added as a QChar
    // to keep it out of the literals.
    const QString withControl = QStringLiteral("nul") + QChar(0) + QStringLiteral("bell\afeed\ftab\tend");
    TIdMessage m = SimpleMessage();
    m.Body = QStringList{ascii, wide, withControl};
    ASSERT_EQ(SendDirect(*server, m), QString());

    const QJsonObject r = server->Messages().last();
    EXPECT_EQ(r["defects"].toArray(), QJsonArray());
    // Measured in UTF-8 bytes, as the limit is. Counting characters would let a line of wide
    // characters through at several times its allowed length.
    for (const QString& line : r["raw"].toString().split("\r\n"))
        EXPECT_LE(line.toUtf8().size(), 998);
    QStringList lines = r["body"].toString().split("\r\n");
    // Takes off the empty piece behind the final CRLF, so that last() below is the line with the
    // control characters.
    ASSERT_EQ(lines.takeLast(), QString());
    EXPECT_EQ(lines.last(), "nul?bell?feed?tab\tend");
    lines.removeLast();
    // Every cut is between two characters: the pieces give the text back.
    EXPECT_EQ(lines.join(QString()), ascii + wide);
    // Three lines for each long entry. More would mean that lines were cut earlier than the limit
    // requires.
    EXPECT_EQ(lines.size(), 3 + 3);
}

TEST(EmailAlert, RecoveryMailNamesTheOutage)
{
    auto server = TServer::Smtp();
    TOutage outage;
    // The outage runs over midnight: 1 min 30 s to the end of the day and 1 h 0 min 35 s after it
    // make 1 h 2 min 5 s, the duration expected in the body below.
    outage.FailuresBegan = QDateTime(QDate(2024, 5, 17), QTime(23, 58, 30));
    outage.FirstReply = QDateTime(QDate(2024, 5, 18), QTime(1, 0, 35));
    outage.EchoesLost = 1233;
    // The configured subject comes first, joined by a dash. When it is empty the dash goes too, so
    // the subject starts with "Recovered".
    struct {
        QString subject, address, received;
    } cases[] = {
        {"Host down", "router-7.branch.lan", "Host down - Recovered: router-7.branch.lan"},
        {"", "192.0.2.17", "Recovered: 192.0.2.17"},
        // The address as the book holds it goes into the subject: it stays there.
        {"Host down", "evil\r\nBcc: victim@example.test",
         "Host down - Recovered: evil Bcc: victim@example.test"},
    };
    for (const auto& c : cases) {
        TAlertOptions o = OptionsFor(*server);
        o.EmailSubject = c.subject;
        try {
            SendRecoveryMail(o, c.address, outage);
        } catch (const EError& e) {
            // ADD_FAILURE with continue lets the other rows run; FAIL would end the test at the
            // first one.
            ADD_FAILURE() << e.what();
            continue;
        }
        const QJsonObject m = server->Messages().last();
        EXPECT_EQ(m["subject"].toString(), c.received);
        EXPECT_FALSE(m["header_names"].toArray().contains("Bcc"));
        EXPECT_EQ(m["rcpt_tos"].toArray(), QJsonArray{"ops@example.test"});
        EXPECT_EQ(m["defects"].toArray(), QJsonArray());
    }
    // The first message belongs to the first row, with the address router-7.branch.lan. The outage
    // is the same in all rows, so its figures are checked once.
    EXPECT_EQ(server->Messages()[0]["body"].toString().split("\r\n"),
              (QStringList{"Monitor recovered for Address: router-7.branch.lan.", "",
                           "Failures began: 2024-05-17 23:58:30", "First reply:    2024-05-18 01:00:35",
                           "Down for:       1 h 2 min 5 s", "Echoes lost:    1233", ""}));
}

TEST(EmailAlert, DurationText)
{
    // Units above the largest one needed are left out, but below it each is shown, even at 0: 3605
    // is one hour and five seconds and gives "1 h 0 min 5 s". 90061 is 86400 + 3600 + 60 + 1, one
    // of each. A negative span, as after a clock set back, counts as 0.
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0 s"}, {59, "59 s"}, {60, "1 min 0 s"}, {3605, "1 h 0 min 5 s"}, {90061, "1 d 1 h 1 min 1 s"},
        {-5, "0 s"}};
    for (const auto& c : cases)
        EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
}

// TLS against aiosmtpd with a certificate of the test's own authority.
class SmtpTls : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so no test sees certificates another one made.
    TTestPki pki;

    // The login is switched on for all these tests, so that each also shows whether user name and
    // password stay off an unencrypted or refused connection.
    TAlertOptions Options(const TServer& server, TIdUseTLS security)
    {
        TAlertOptions o = OptionsFor(server);
        o.Security = security;
        o.Authentication = true;
        o.Username = kUser;
        o.Password = kPassword;
        return o;
    }
};

TEST_F(SmtpTls, StartTlsLogsInOnTheOfferOfTheEncryptedEhlo)
{
    const TTestPki::TFiles cert = pki.Server(TTestPki::TKind::Good);
    // AUTH is offered only after STARTTLS, and required.
    auto server =
        TServer::SmtpTls("starttls", cert.cert, cert.key, {"--mechanisms", "LOGIN", "--require-auth"});
    // The certificate must be accepted for both ways of naming the server, as an IP address and as
    // a host name, which are matched against different entries of a certificate.
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        SCOPED_TRACE(host.toStdString());
        TAlertOptions o = Options(*server, utUseRequireTLS);
        o.SMTPServer = host;
        ASSERT_EQ(AlertError(o), QString());
        EXPECT_TRUE(server->Messages().last()["authenticated"].toBool());
    }
    // In the clear: the greeting and STARTTLS only, on each connection.
    QStringList plain = QString::fromLatin1(server->Plain()).split("\r\n", Qt::SkipEmptyParts);
    for (QString& line : plain)
        line = line.section(u' ', 0, 0);
    // The server's record covers both rounds of the loop, hence the pair twice. A login or MAIL
    // command before the encryption would show up here as a further verb.
    EXPECT_EQ(plain, (QStringList{"EHLO", "STARTTLS", "EHLO", "STARTTLS"}));
    const QByteArray encrypted = server->Encrypted();
    // LOGIN sends the user name in Base64 on a line of its own after the command: "monitor" goes
    // out as "bW9uaXRvcg==".
    EXPECT_TRUE(encrypted.contains("AUTH LOGIN\r\n" + kUser.toUtf8().toBase64() + "\r\n"));
    EXPECT_TRUE(encrypted.contains("MAIL FROM:<monitor@kelvaro.test>"));
    // One login for each of the two connections.
    EXPECT_EQ(server->AuthAttempts().size(), 2);
}

TEST_F(SmtpTls, ImplicitTlsEncryptsFromTheFirstByte)
{
    const TTestPki::TFiles cert = pki.Server(TTestPki::TKind::Good);
    auto server =
        TServer::SmtpTls("implicit", cert.cert, cert.key, {"--mechanisms", "LOGIN", "--require-auth"});
    ASSERT_EQ(AlertError(Options(*server, utUseImplicitTLS)), QString());
    ASSERT_EQ(server->Messages().size(), 1);
    EXPECT_TRUE(server->Messages()[0]["authenticated"].toBool());
    EXPECT_EQ(server->Messages()[0]["body"].toString().trimmed(), "Monitor alert for Address: gateway.lan.");
    // Not even the EHLO may go out before the handshake; it must turn up on the encrypted side
    // instead.
    EXPECT_EQ(server->Plain(), QByteArray());
    EXPECT_TRUE(server->Encrypted().startsWith("EHLO "));
}

TEST_F(SmtpTls, ServerWithoutStartTlsIsAnErrorAndNothingGoesInTheClear)
{
    // It would take a login and the mail in the clear.
    auto server = TServer::Smtp({"--mechanisms", "LOGIN"});
    const QString error = AlertError(Options(*server, utUseRequireTLS));
    EXPECT_EQ(error, "The SMTP server '127.0.0.1' does not offer STARTTLS, so the mail cannot go over an "
                     "encrypted connection. Nothing was sent.");
    EXPECT_TRUE(server->Plain().startsWith("EHLO ")) << server->Plain().toStdString();
    // A single line end means that the EHLO was the one line sent in the clear. The client learns
    // from the answer that STARTTLS is missing and sends nothing after it.
    EXPECT_EQ(server->Plain().count("\r\n"), 1) << server->Plain().toStdString();
    EXPECT_TRUE(server->AuthAttempts().isEmpty());
    EXPECT_TRUE(server->Messages().isEmpty());
}

TEST_F(SmtpTls, RefusedCertificatesSayWhy)
{
    // The reason is compared as the start of the text, because the message for an expired
    // certificate goes on with its date. The last row uses a good certificate and takes away the
    // authority instead.
    const struct {
        const char* name;
        TTestPki::TKind kind;
        bool trustTestAuthority;
        QString reason;
    } cases[] = {
        {"other name", TTestPki::TKind::OtherName, true,
         "it was issued for another name (other.kelvaro.test), not for '127.0.0.1'."},
        {"expired", TTestPki::TKind::Expired, true, "it has expired (valid until "},
        {"unknown issuer", TTestPki::TKind::UnknownIssuer, true,
         "its issuer 'Untrusted Test CA' is unknown: it is not among this system's trusted certificates."},
        // Without the test's file the system's own certificates do not know it.
        {"authority not trusted", TTestPki::TKind::Good, false,
         "its issuer 'Kelvaro Test CA' is unknown: it is not among this system's trusted certificates."},
    };
    for (const auto& c : cases) {
        const TTestPki::TFiles cert = pki.Server(c.kind);
        // Both ways into TLS must refuse the same certificate with the same text.
        for (const char* mode : {"starttls", "implicit"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode);
            auto server = TServer::SmtpTls(mode, cert.cert, cert.key, {"--mechanisms", "LOGIN"});
            // The variable belongs to the whole process. It is saved here and put back right after
            // the alert, before any check, so the next round finds the test's authority again.
            const QByteArray trusted = qgetenv("KELVARO_EXTRA_CA_FILE");
            if (!c.trustTestAuthority)
                qunsetenv("KELVARO_EXTRA_CA_FILE");
            const QString error = AlertError(
                Options(*server, QLatin1String(mode) == "starttls" ? utUseRequireTLS : utUseImplicitTLS));
            qputenv("KELVARO_EXTRA_CA_FILE", trusted);
            EXPECT_TRUE(error.startsWith("The certificate of the SMTP server '127.0.0.1' was not accepted: " +
                                         c.reason))
                << error.toStdString();
            EXPECT_TRUE(server->Messages().isEmpty());
            EXPECT_TRUE(server->AuthAttempts().isEmpty());
            // No data went through the encrypted channel: the certificate is judged before the
            // client uses it.
            EXPECT_EQ(server->Encrypted(), QByteArray());
            // With STARTTLS the clear part rightly holds the EHLO and STARTTLS lines, so the check
            // looks for AUTH and not for an empty record.
            EXPECT_FALSE(server->Plain().contains("AUTH")) << server->Plain().toStdString();
        }
    }
}

TEST_F(SmtpTls, ImplicitTlsAgainstAPlainServerSaysSo)
{
    auto server = TServer::Smtp();
    const QString error = AlertError(Options(*server, utUseImplicitTLS));
    // Just the beginning is compared; what follows is the reason for the failed handshake, whose
    // wording is not fixed here.
    EXPECT_TRUE(error.startsWith("The TLS handshake with the SMTP server '127.0.0.1' failed: "))
        << error.toStdString();
    // The text must also point to the likely cause, a port meant for STARTTLS used with the other
    // setting.
    EXPECT_TRUE(error.contains("port 587 for \"STARTTLS\"")) << error.toStdString();
    EXPECT_TRUE(server->Messages().isEmpty());
}

TEST_F(SmtpTls, AnExtraAuthorityFileThatCannotBeReadIsAnError)
{
    const TTestPki::TFiles cert = pki.Server(TTestPki::TKind::Good);
    auto server = TServer::SmtpTls("implicit", cert.cert, cert.key);
    const QByteArray trusted = qgetenv("KELVARO_EXTRA_CA_FILE");
    // A setting that names a file must not be passed over in silence: falling back to the system's
    // certificates would end in a misleading "unknown issuer".
    qputenv("KELVARO_EXTRA_CA_FILE", "/nonexistent/kelvaro-ca.pem");
    const QString error = AlertError(Options(*server, utUseImplicitTLS));
    qputenv("KELVARO_EXTRA_CA_FILE", trusted);
    EXPECT_TRUE(
        error.startsWith("The trusted certificates of KELVARO_EXTRA_CA_FILE ('/nonexistent/kelvaro-ca.pem') "
                         "could not be read"))
        << error.toStdString();
    // The file is read before the connection is opened, so the server sees nothing of the attempt.
    EXPECT_EQ(server->Connections(), 0);
}

TEST_F(SmtpTls, TestMailTellsWhatTheServerAnswered)
{
    const TTestPki::TFiles cert = pki.Server(TTestPki::TKind::Good);
    auto tlsServer = TServer::SmtpTls("starttls", cert.cert, cert.key, {"--mechanisms", "LOGIN"});
    auto plainServer = TServer::Smtp();
    QString answer;
    try {
        answer = SendTestMail(Options(*tlsServer, utUseRequireTLS));
    } catch (const EError& e) {
        FAIL() << e.what();
    }
    // The TLS version is left open after "TLSv1." because it depends on what the two sides agree
    // on; the end of the line is checked separately below.
    EXPECT_TRUE(answer.startsWith("The SMTP server accepted the test mail to ops@example.test.\n\n"
                                  "Its answer: 250 2.0.0 Message accepted\nConnection: STARTTLS (TLSv1."))
        << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("), logged in as monitor")) << answer.toStdString();
    ASSERT_EQ(tlsServer->Messages().size(), 1);
    EXPECT_EQ(tlsServer->Messages()[0]["subject"].toString(), "Host down (test)");

    TAlertOptions plain = Options(*plainServer, utNoTLSSupport);
    // This server does not offer a login. With the login switched off, the line must end at
    // "None", without a user name.
    plain.Authentication = false;
    // The call behind << runs only when the check fails, so a passing test sends one mail here and
    // a failing one sends a second.
    EXPECT_TRUE(SendTestMail(plain).endsWith("\nConnection: None")) << SendTestMail(plain).toStdString();
}

// Lines behind the 220 to STARTTLS came in the clear: they must not pass for
// the encrypted server's answers (RFC 3207 section 5).
TEST_F(SmtpTls, DataInTheClearBehindTheStartTlsAnswerDropsTheConnection)
{
    auto server = TServer::Scripted(QStringLiteral("starttls-inject"));
    EXPECT_EQ(
        AlertError(Options(*server, utUseRequireTLS)),
        "The SMTP server '127.0.0.1' sent more than its answer to STARTTLS; the connection was dropped.");
    QStringList verbs;
    for (const QString& line : server->Transcript())
        verbs.append(line.section(u' ', 0, 0));
    // The list ends at STARTTLS: no second EHLO, no login and no QUIT follow once the extra data
    // has been seen.
    EXPECT_EQ(verbs, (QStringList{"CONNECT", "EHLO", "STARTTLS"}));
}

} // namespace
} // namespace kelvaro
