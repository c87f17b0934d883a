#include "platform/Smtp.h"

#include "platform/ErrnoText.h"
#include "platform/Error.h"
#include "platform/Tls.h"

#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvaro {

namespace {

// Every socket of a mail exchange in progress, with the cancel of the job it
// belongs to (null for none), so that the program's exit or a closing dialog
// can cut them short instead of waiting out a silent server's time-outs.
struct TOpenMailSockets {
    std::mutex lock;
    std::map<int, const TMailCancel*> sockets;
    bool aborted = false;
};

TOpenMailSockets& MailSockets()
{
    static TOpenMailSockets open;
    return open;
}

// The cancel of the job running on this thread, set by TMailCancelScope.
thread_local const TMailCancel* currentCancel = nullptr;

// A socket of the exchange; -1 (errno ECANCELED) once the exchanges or this
// thread's job are cancelled.
int OpenMailSocket(int family, int type, int protocol)
{
    TOpenMailSockets& open = MailSockets();
    std::lock_guard guard(open.lock);
    if (open.aborted || (currentCancel && currentCancel->Cancelled())) {
        errno = ECANCELED;
        return -1;
    }
    const int fd = socket(family, type, protocol);
    if (fd >= 0)
        open.sockets.emplace(fd, currentCancel);
    return fd;
}

void CloseMailSocket(int fd)
{
    TOpenMailSockets& open = MailSockets();
    // Closed under the lock, so that a cancel never shuts down a number
    // that another socket has taken meanwhile.
    std::lock_guard guard(open.lock);
    open.sockets.erase(fd);
    ::close(fd);
}

// RFC 5322 allows 998 octets per line; leave room for a header's field name.
constexpr int kMaxLineBytes = 998;
constexpr int kMaxPlainHeaderText = 900;
// An encoded word is at most 75 characters: "=?UTF-8?B?" + 60 Base64 + "?=".
constexpr int kEncodedWordBytes = 45;
// Bounds what a broken or hostile server can make us buffer.
constexpr int kMaxReplyLine = 8192;
constexpr int kMaxReplyLines = 100;
// How much of a reply that is not SMTP an error quotes: enough to recognise
// what answered instead (a web server, a TLS greeting), no more.
constexpr int kShownReplyBytes = 100;

bool IsControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

// Text for an error message: control characters as escapes, as a raw one
// would break the message or cut it short (a NUL ends it in the error box);
// with asciiOnly, every character above 0x7E too, for bytes of unknown kind.
QString Escaped(const QString& text, bool asciiOnly)
{
    QString shown;
    for (QChar c : text) {
        if (c == u'\r')
            shown += QStringLiteral("\\r");
        else if (c == u'\n')
            shown += QStringLiteral("\\n");
        else if (IsControl(c) || (asciiOnly && c.unicode() > 0x7e))
            shown += QString::asprintf("\\x%02X", c.unicode());
        else
            shown += c;
    }
    return shown;
}

bool IsPrintableAscii(const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

// Text that can go into a header as it is: printable ASCII, short enough for
// one line, and nothing a reader would take for an encoded word.
bool IsPlainHeaderText(const QString& text)
{
    return IsPrintableAscii(text) && text.size() <= kMaxPlainHeaderText && !text.contains(u"=?");
}

// RFC 2047 B-encoded UTF-8 words, folded one per line. Words end on code-point
// boundaries, so each decodes on its own.
QByteArray EncodedWords(const QString& text)
{
    QList<QByteArray> words;
    QByteArray chunk;
    auto flush = [&] {
        words.append("=?UTF-8?B?" + chunk.toBase64() + "?=");
        chunk.clear();
    };
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype n = (text[i].isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        const QByteArray bytes = text.mid(i, n).toUtf8();
        if (chunk.size() + bytes.size() > kEncodedWordBytes)
            flush();
        chunk += bytes;
        i += n;
    }
    if (!chunk.isEmpty() || words.isEmpty())
        flush();
    return words.join("\r\n ");
}

// Built per use: the alert runs in several worker threads at once.
QRegularExpression LineBreak()
{
    return QRegularExpression(QStringLiteral("\r\n|\r|\n"));
}

// A header's text on one line. Encoded words keep a line break or a control
// character intact, and a reader then shows it: a subject that breaks in two
// or holds what cannot be drawn. Each line break (CRLF as one) and every other
// control character, line and paragraph separators included, becomes a space.
QString OneLine(QString text)
{
    text.replace(LineBreak(), QStringLiteral(" "));
    for (QChar& c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            c = u' ';
    }
    return text;
}

QByteArray EncodeUnstructured(const QString& text)
{
    const QString line = OneLine(text);
    return IsPlainHeaderText(line) ? line.toLatin1() : EncodedWords(line);
}

bool IsAtext(QChar c)
{
    static const QString specials = QStringLiteral("!#$%&'*+-/=?^_`{|}~");
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           specials.contains(c);
}

// A display name: atoms when it is only words, else a quoted string, else
// encoded words (which a quoted string may not hold). Readers refuse a name
// with a line break even when encoded: it goes on one line.
QByteArray EncodePhrase(const QString& text)
{
    const QString name = OneLine(text);
    if (!IsPlainHeaderText(name))
        return EncodedWords(name);
    const bool atoms = !name.startsWith(u' ') && !name.endsWith(u' ') && !name.contains(u"  ") &&
                       std::all_of(name.begin(), name.end(), [](QChar c) { return c == u' ' || IsAtext(c); });
    if (atoms)
        return name.toLatin1();
    QByteArray quoted = "\"";
    for (QChar c : name) {
        if (c == u'"' || c == u'\\')
            quoted += '\\';
        quoted += char(c.unicode());
    }
    return quoted + '"';
}

QByteArray Rfc5322Date(const QDateTime& date)
{
    const int offset = date.offsetFromUtc() / 60;
    return QLocale::c().toString(date, u"ddd, d MMM yyyy hh:mm:ss ").toLatin1() +
           QString::asprintf("%c%02d%02d", offset < 0 ? '-' : '+', qAbs(offset) / 60, qAbs(offset) % 60)
               .toLatin1();
}

// One header line (folded continuation lines included) with CRLF.
QByteArray Header(const char* name, const QByteArray& value)
{
    return QByteArray(name) + ": " + value + "\r\n";
}

// This machine's name when it is a plain domain name; empty otherwise.
QByteArray PlainHostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    const QRegularExpression domain(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    return domain.match(QString::fromLatin1(name)).hasMatch() ? QByteArray(name) : QByteArray();
}

// What the right side of a msg-id may hold (RFC 5322 3.6.4): a dot-atom, or
// an address literal in brackets.
bool IsMessageIdDomain(const QByteArray& domain)
{
    const QRegularExpression dotAtom(
        QStringLiteral("^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*$"));
    const QRegularExpression literal(QStringLiteral("^\\[[\\x21-\\x5a\\x5e-\\x7e]*\\]$"));
    const QString text = QString::fromLatin1(domain);
    return !domain.isEmpty() && (dotAtom.match(text).hasMatch() || literal.match(text).hasMatch());
}

// "<unique@domain>": the domain is the sender's, so that the id is as much
// its own as the address; an international one in its ASCII form. A sender
// without a usable domain takes this host's name.
QByteArray NewMessageId(const QString& sender)
{
    static std::atomic<quint64> counter{0};
    const qsizetype at = sender.lastIndexOf(u'@');
    QString name = at < 0 ? QString() : sender.mid(at + 1);
    if (name.endsWith(u'.'))
        name.chop(1); // the root's dot is not part of the name
    QByteArray domain = name.startsWith(u'[') ? name.toLatin1() : QUrl::toAce(name);
    if (!IsMessageIdDomain(domain))
        domain = PlainHostName();
    if (!IsMessageIdDomain(domain))
        domain = "localhost";
    // Time, a count within this run and a random part: unique across runs,
    // threads and machines that send from the same domain.
    return '<' + QByteArray::number(QDateTime::currentMSecsSinceEpoch(), 36) + '.' +
           QByteArray::number(++counter, 36) + '.' +
           QByteArray::number(QRandomGenerator::system()->generate64(), 36) + '@' + domain + '>';
}

} // namespace

void CheckMailAddress(const QString& address)
{
    if (!std::any_of(address.begin(), address.end(),
                     [](QChar c) { return IsControl(c) || c == u'<' || c == u'>'; }))
        return;
    throw EError(QStringLiteral("'%1' is not a valid e-mail address: it must not contain line breaks, "
                                "control characters or angle brackets.")
                     .arg(Escaped(address, false)));
}

QByteArray TIdEMailAddressItem::EncodedText() const
{
    const QByteArray mailbox = '<' + Address.toUtf8() + '>';
    return Name.isEmpty() ? mailbox : EncodePhrase(Name) + ' ' + mailbox;
}

QByteArray TIdMessage::EncodedMessage(const QString& mailAgent) const
{
    for (const TIdEMailAddressItem* item : {&From, &Sender})
        CheckMailAddress(item->Address);
    QByteArray to;
    for (const TIdEMailAddressItem& r : Recipients) {
        CheckMailAddress(r.Address);
        to += (to.isEmpty() ? "" : ",\r\n ") + r.EncodedText();
    }

    QByteArray text = Header("From", From.EncodedText());
    if (!Sender.Address.isEmpty())
        text += Header("Sender", Sender.EncodedText());
    if (!to.isEmpty())
        text += Header("To", to);
    text += Header("Subject", EncodeUnstructured(Subject));
    text += Header("Date", Rfc5322Date(Date.isValid() ? Date : QDateTime::currentDateTime()));
    text += Header("Message-ID", NewMessageId(From.Address));
    if (!mailAgent.isEmpty())
        text += Header("X-Mailer", EncodeUnstructured(mailAgent));

    // Every kind of line break in a body line becomes a line end of its own;
    // other control characters (bar the tab) have no place in a text mail.
    QByteArray body;
    for (const QString& line : Body) {
        for (QString part : line.split(LineBreak())) {
            for (QChar& c : part) {
                if ((c.unicode() < 0x20 && c != u'\t') || c.unicode() == 0x7f)
                    c = u'?';
            }
            QByteArray bytes = part.toUtf8();
            while (bytes.size() > kMaxLineBytes) {
                qsizetype cut = kMaxLineBytes;
                while (cut > 0 && (uchar(bytes[cut]) & 0xC0) == 0x80)
                    --cut; // never inside a character
                body += bytes.left(cut) + "\r\n";
                bytes.remove(0, cut);
            }
            body += bytes + "\r\n";
        }
    }
    const bool ascii = std::all_of(body.begin(), body.end(), [](char c) { return uchar(c) < 0x80; });
    text += "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n";
    text += Header("Content-Transfer-Encoding", ascii ? "7bit" : "8bit");
    return text + "\r\n" + body;
}

TIdSMTP::TIdSMTP() = default;

TIdSMTP::~TIdSMTP()
{
    CloseSocket();
}

QString TIdSMTP::Peer() const
{
    return QStringLiteral("the SMTP server '%1'").arg(Host);
}

void TIdSMTP::StartTls()
{
    tls_ = std::make_unique<TTlsSession>(socket_, Host, Peer(), QDeadlineTimer(ReadTimeout));
    encryption_ = tls_->Description();
}

void TIdSMTP::OpenSocket()
{
    if (Host.isEmpty())
        throw EError(QStringLiteral("No SMTP server is set."));
    if (Port < 1 || Port > 65535)
        throw EError(QStringLiteral("%1 is not a valid port number (1 to 65535).").arg(Port));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc =
        getaddrinfo(Host.toUtf8().constData(), QByteArray::number(Port).constData(), &hints, &found);
    if (rc != 0)
        throw EError(
            QStringLiteral("The SMTP server '%1' was not found: %2.")
                .arg(Host, rc == EAI_SYSTEM ? ErrnoText(errno) : QString::fromUtf8(gai_strerror(rc))));

    const QDeadlineTimer deadline(ConnectTimeout);
    int lastError = ETIMEDOUT;
    for (addrinfo* a = found; a && socket_ < 0 && !deadline.hasExpired(); a = a->ai_next) {
        const int fd = OpenMailSocket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int error = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = poll(&p, 1, int(deadline.remainingTime()));
            socklen_t len = sizeof error;
            if (ready <= 0)
                error = ready == 0 ? ETIMEDOUT : errno;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                error = errno;
        }
        if (error == 0)
            socket_ = fd;
        else {
            lastError = error;
            CloseMailSocket(fd);
        }
    }
    freeaddrinfo(found);
    if (socket_ < 0)
        throw EError(QStringLiteral("Could not connect to the SMTP server '%1' port %2: %3.")
                         .arg(Host)
                         .arg(Port)
                         .arg(ErrnoText(lastError)));
}

void AbortMailExchanges()
{
    TOpenMailSockets& open = MailSockets();
    std::lock_guard guard(open.lock);
    open.aborted = true;
    // Wakes every wait on them; each exchange then fails as a lost connection.
    for (const auto& [fd, cancel] : open.sockets)
        shutdown(fd, SHUT_RDWR);
}

void TMailCancel::Cancel()
{
    TOpenMailSockets& open = MailSockets();
    std::lock_guard guard(open.lock);
    cancelled_.store(true);
    for (const auto& [fd, cancel] : open.sockets)
        if (cancel == this)
            shutdown(fd, SHUT_RDWR);
}

TMailCancelScope::TMailCancelScope(const TMailCancel& cancel) : previous_(currentCancel)
{
    currentCancel = &cancel;
}

TMailCancelScope::~TMailCancelScope()
{
    currentCancel = previous_;
}

void TIdSMTP::CloseSocket() noexcept
{
    tls_.reset();
    if (socket_ >= 0)
        CloseMailSocket(socket_);
    socket_ = -1;
    input_.clear();
    passwordSent_ = false;
}

void TIdSMTP::WaitFor(short events, const QDeadlineTimer& deadline, const QString& late)
{
    for (;;) {
        pollfd p{socket_, events, 0};
        const int ready = poll(&p, 1, int(deadline.remainingTime()));
        if (ready > 0)
            return;
        if (ready == 0)
            throw EError(late);
        if (errno != EINTR)
            throw EError(
                QStringLiteral("The connection to the SMTP server failed: %1.").arg(ErrnoText(errno)));
    }
}

void TIdSMTP::Write(const QByteArray& data)
{
    const QDeadlineTimer deadline(ReadTimeout);
    for (qsizetype done = 0; done < data.size();) {
        if (tls_) {
            const qsizetype n = tls_->Send(data.constData() + done, data.size() - done);
            if (n > 0)
                done += n;
            else
                WaitFor(tls_->Wants(), deadline,
                        QStringLiteral("The SMTP server '%1' took more than %2 seconds to accept data.")
                            .arg(Host)
                            .arg(ReadTimeout / 1000.0));
            continue;
        }
        // MSG_NOSIGNAL: a server that hangs up must give an error, not SIGPIPE.
        const ssize_t n = ::send(socket_, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
        if (n >= 0) {
            done += n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw EError(
                QStringLiteral("The connection to the SMTP server failed: %1.").arg(ErrnoText(errno)));
        pollfd p{socket_, POLLOUT, 0};
        if (poll(&p, 1, int(deadline.remainingTime())) == 0)
            throw EError(QStringLiteral("The SMTP server '%1' took more than %2 seconds to accept data.")
                             .arg(Host)
                             .arg(ReadTimeout / 1000.0));
    }
}

QByteArray TIdSMTP::ReadLine(const QDeadlineTimer& deadline)
{
    for (;;) {
        const qsizetype end = input_.indexOf('\n');
        if (end >= 0) {
            QByteArray line = input_.left(end);
            input_.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            return line;
        }
        if (input_.size() > kMaxReplyLine)
            throw EError(QStringLiteral("The SMTP server sent a reply line that is too long."));
        const QString late = QStringLiteral("The SMTP server '%1' did not answer within %2 seconds.")
                                 .arg(Host)
                                 .arg(ReadTimeout / 1000.0);
        if (tls_) {
            // Decrypted bytes may wait inside the session with the socket quiet.
            char buffer[4096];
            const qsizetype n = tls_->Receive(buffer, sizeof buffer);
            if (n == 0)
                throw EError(QStringLiteral("The SMTP server closed the connection."));
            if (n > 0)
                input_.append(buffer, n);
            else
                WaitFor(tls_->Wants(), deadline, late);
            continue;
        }
        pollfd p{socket_, POLLIN, 0};
        const int ready = poll(&p, 1, int(deadline.remainingTime()));
        if (ready == 0)
            throw EError(late);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw EError(
                QStringLiteral("The connection to the SMTP server failed: %1.").arg(ErrnoText(errno)));
        }
        char buffer[4096];
        const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
        if (n == 0)
            throw EError(QStringLiteral("The SMTP server closed the connection."));
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            throw EError(
                QStringLiteral("The connection to the SMTP server failed: %1.").arg(ErrnoText(errno)));
        if (n > 0)
            input_.append(buffer, n);
    }
}

TIdSMTP::TReply TIdSMTP::ReadReply()
{
    const QDeadlineTimer deadline(ReadTimeout);
    TReply reply;
    for (;;) {
        const QByteArray line = Scrubbed(ReadLine(deadline));
        bool ok = line.size() >= 3;
        const int code = ok ? line.left(3).toInt(&ok) : 0;
        if (!ok || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            throw EError(QStringLiteral("The SMTP server sent a reply that is not SMTP: \"%1\"%2.")
                             .arg(Escaped(QString::fromLatin1(line.left(kShownReplyBytes)), true),
                                  line.size() > kShownReplyBytes ? QStringLiteral("...") : QString()));
        reply.lines.append(Escaped(QString::fromUtf8(line), false));
        reply.code = code;
        if (line.size() == 3 || line[3] == ' ')
            return reply;
        if (reply.lines.size() >= kMaxReplyLines)
            throw EError(QStringLiteral("The SMTP server sent a reply that is too long."));
    }
}

TIdSMTP::TReply TIdSMTP::Command(const QByteArray& line)
{
    // Everything that reaches here has passed CheckMailAddress or is Base64;
    // a line break would start a second command.
    if (line.contains('\r') || line.contains('\n'))
        throw EError(QStringLiteral("An SMTP command may not contain a line break."));
    Write(line + "\r\n");
    return ReadReply();
}

void TIdSMTP::Expect(const TReply& reply, std::initializer_list<int> codes, const QString& what) const
{
    if (std::find(codes.begin(), codes.end(), reply.code) == codes.end())
        throw EError(QStringLiteral("The SMTP server refused %1: %2").arg(what, reply.Text()));
}

QByteArray TIdSMTP::Scrubbed(QByteArray line) const
{
    // Only a server that has been sent the password can echo it.
    if (passwordSent_ && !Password.isEmpty()) {
        line.replace(Password.toUtf8(), "********");
        line.replace(Password.toUtf8().toBase64(), "********");
    }
    return line;
}

QByteArray TIdSMTP::HeloName() const
{
    // Our host name when it is a plain domain, else the address literal of our
    // end of the connection (RFC 5321 4.1.3).
    if (const QByteArray name = PlainHostName(); !name.isEmpty())
        return name;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    char host[NI_MAXHOST] = {};
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&local), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0)
        return local.ss_family == AF_INET6 ? QByteArray("[IPv6:") + host + ']' : QByteArray("[") + host + ']';
    return "localhost";
}

namespace {

// The parameters of an extension the EHLO reply offers ("250-AUTH LOGIN
// PLAIN", or the older "250-AUTH=LOGIN"); nothing when it is not offered. The
// first line is the server's greeting, not an extension.
std::optional<QStringList> Extension(const QStringList& ehloLines, const QString& keyword)
{
    for (qsizetype i = 1; i < ehloLines.size(); ++i) {
        const QString text = ehloLines[i].mid(4);
        const qsizetype end = text.indexOf(QRegularExpression(QStringLiteral("[ =]")));
        if (text.left(end).compare(keyword, Qt::CaseInsensitive) == 0)
            return end < 0 ? QStringList() : text.mid(end + 1).split(u' ', Qt::SkipEmptyParts);
    }
    return std::nullopt;
}

} // namespace

TIdSMTP::TReply TIdSMTP::Greet(const QByteArray& helo)
{
    TReply ehlo = Command("EHLO " + helo);
    if (ehlo.code != 250)
        Expect(Command("HELO " + helo), {250}, QStringLiteral("HELO"));
    return ehlo;
}

void TIdSMTP::Connect()
{
    CloseSocket();
    acceptReply_.clear();
    encryption_.clear();
    loggedIn_ = false;
    OpenSocket();
    try {
        if (UseTLS == utUseImplicitTLS)
            StartTls();
        Expect(ReadReply(), {220}, QStringLiteral("the connection"));
        const QByteArray helo = HeloName();
        TReply ehlo = Greet(helo);
        if (UseTLS == utUseRequireTLS) {
            if (ehlo.code != 250 || !Extension(ehlo.lines, QStringLiteral("STARTTLS")))
                throw EError(
                    QStringLiteral("The SMTP server '%1' does not offer STARTTLS, so the mail cannot "
                                   "go over an encrypted connection. Nothing was sent.")
                        .arg(Host));
            Expect(Command("STARTTLS"), {220}, QStringLiteral("STARTTLS"));
            // Whatever came after the 220 came in the clear, from the server or
            // from someone in between; it must not pass for an encrypted reply.
            if (!input_.isEmpty())
                throw EError(QStringLiteral("The SMTP server '%1' sent more than its answer to STARTTLS; "
                                            "the connection was dropped.")
                                 .arg(Host));
            StartTls();
            // What the server offered in the clear is forgotten (RFC 3207 4.2).
            ehlo = Greet(helo);
        }
        bool loginOffered = false;
        if (ehlo.code == 250) {
            const std::optional<QStringList> auth = Extension(ehlo.lines, QStringLiteral("AUTH"));
            loginOffered = auth && auth->contains(u"LOGIN", Qt::CaseInsensitive);
        }
        if (AuthType == atDefault && !Username.isEmpty() && loginOffered)
            Login();
    } catch (...) {
        CloseSocket();
        throw;
    }
}

void TIdSMTP::Login()
{
    const QString what = QStringLiteral("the login");
    Expect(Command("AUTH LOGIN"), {334}, what);
    Expect(Command(Username.toUtf8().toBase64()), {334}, what);
    passwordSent_ = true;
    Expect(Command(Password.toUtf8().toBase64()), {235}, what);
    loggedIn_ = true;
}

void TIdSMTP::Send(const TIdMessage& message)
{
    if (message.Recipients.isEmpty())
        throw EError(QStringLiteral("The message has no recipient."));
    // Builds (and checks every address) before the first command.
    const QByteArray text = message.EncodedMessage(MailAgent);
    if (!Connected())
        throw EError(QStringLiteral("Not connected to the SMTP server."));

    Expect(Command("MAIL FROM:<" + message.From.Address.toUtf8() + '>'), {250},
           QStringLiteral("the sender %1").arg(message.From.Address));
    for (const TIdEMailAddressItem& r : message.Recipients)
        Expect(Command("RCPT TO:<" + r.Address.toUtf8() + '>'), {250, 251},
               QStringLiteral("the recipient %1").arg(r.Address));
    Expect(Command("DATA"), {354}, QStringLiteral("the message"));

    // A line that starts with a dot gets a second one (RFC 5321 4.5.2).
    QByteArray data;
    data.reserve(text.size() + 16);
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith('.'))
            data += '.';
        data += line + '\n';
    }
    Write(data + ".\r\n");
    const TReply accepted = ReadReply();
    Expect(accepted, {250}, QStringLiteral("the message"));
    acceptReply_ = accepted.Text();
}

void TIdSMTP::Disconnect() noexcept
{
    if (Connected()) {
        try {
            Command("QUIT");
            if (tls_)
                tls_->Close();
        } catch (...) {
            // The message was accepted before QUIT; a lost goodbye changes nothing.
        }
    }
    CloseSocket();
}

QStringList SecurityNames()
{
    return {QStringLiteral("None"), QStringLiteral("STARTTLS"), QStringLiteral("TLS")};
}

TIdUseTLS SecurityFromName(const QString& name)
{
    switch (SecurityNames().indexOf(name)) {
    case 1:
        return utUseRequireTLS;
    case 2:
        return utUseImplicitTLS;
    default:
        return utNoTLSSupport;
    }
}

} // namespace kelvaro
