#pragma once
// A small SMTP client and mail message: SMTP (RFC 5321) over one TCP
// connection, in the clear, after STARTTLS (RFC 3207) or over TLS from the
// first byte (RFC 8314), with an optional AUTH LOGIN; the message is built
// here as an RFC 5322 text with RFC 2047 encoded words wherever a header needs
// them. Errors are EError with a message fit for the user; the password never
// appears in one.
#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <initializer_list>
#include <memory>

namespace kelvaro {

class TIdEMailAddressItem {
public:
    QString Address;
    QString Name;

    // The mailbox as a header writes it: the name as an atom phrase, a quoted
    // string or encoded words, whichever keeps it intact; then "<Address>".
    QByteArray EncodedText() const;
};

class TIdMessage {
public:
    QString Subject;
    TIdEMailAddressItem Sender;
    TIdEMailAddressItem From;
    QList<TIdEMailAddressItem> Recipients;
    QStringList Body; // plain-text lines
    QDateTime Date;   // invalid: the time of sending

    // Headers, an empty line and the body, each line ended by CRLF, before
    // any SMTP dot-stuffing. An empty mail agent writes no X-Mailer. A body
    // line longer than 998 bytes goes on over as many lines as it needs.
    // Each call makes a new Message-ID in the From address's domain. The
    // subject goes on one line: control characters become spaces.
    QByteArray EncodedMessage(const QString& mailAgent) const;
};

// Refuses (EError) an address that would change the SMTP command or the
// header it goes into: line breaks, other control characters, '<' and '>'.
void CheckMailAddress(const QString& address);

enum TIdSMTPAuthenticationType { atNone, atDefault };

// utNoTLSSupport: plain SMTP, as the exchange has always been.
// utUseRequireTLS: STARTTLS, and an error when the server does not offer it.
// utUseImplicitTLS: TLS from the connection's first byte (port 465).
enum TIdUseTLS { utNoTLSSupport, utUseRequireTLS, utUseImplicitTLS };

// The three as the user picks them, in the enum's order: "None", "STARTTLS", "TLS".
QStringList SecurityNames();
// A name not in the list is plain SMTP.
TIdUseTLS SecurityFromName(const QString& name);

class TTlsSession;

class TIdSMTP {
public:
    QString Host;
    int Port = 25;
    TIdSMTPAuthenticationType AuthType = atDefault;
    TIdUseTLS UseTLS = utNoTLSSupport;
    QString Username;
    QString Password;
    QString MailAgent; // the X-Mailer header
    // Milliseconds: for the whole TCP connect (all addresses of the host), and
    // for each server reply or each write to the server.
    int ConnectTimeout = 30000;
    int ReadTimeout = 30000;

    TIdSMTP();
    ~TIdSMTP(); // an open connection is dropped without QUIT
    TIdSMTP(const TIdSMTP&) = delete;
    TIdSMTP& operator=(const TIdSMTP&) = delete;

    // Opens the connection, reads the greeting, greets with EHLO (HELO when
    // EHLO is refused) and logs in with AUTH LOGIN when AuthType is atDefault,
    // the user name is not empty and the server offers LOGIN. With STARTTLS
    // the login follows the encryption and the second EHLO's offer.
    void Connect();
    // MAIL FROM (the From address), RCPT TO (each recipient), DATA.
    void Send(const TIdMessage& message);
    // QUIT and close. The mail is already accepted, so this never throws.
    void Disconnect() noexcept;
    bool Connected() const { return socket_ >= 0; }
    // Of the last connection, also after Disconnect: the server's reply to
    // the message, the encryption ("TLSv1.3, TLS_AES_256_GCM_SHA384"; empty
    // in the clear) and whether the login took place.
    QString AcceptReply() const { return acceptReply_; }
    QString Encryption() const { return encryption_; }
    bool LoggedIn() const { return loggedIn_; }

private:
    struct TReply {
        int code = 0;
        QStringList lines; // as the server sent them, without CRLF
        QString Text() const { return lines.join(QLatin1Char('\n')); }
    };

    void OpenSocket();
    void StartTls();
    void CloseSocket() noexcept;
    TReply Greet(const QByteArray& helo);
    void Write(const QByteArray& data);
    void WaitFor(short events, const QDeadlineTimer& deadline, const QString& late);
    QByteArray ReadLine(const QDeadlineTimer& deadline);
    TReply ReadReply();
    TReply Command(const QByteArray& line);
    void Expect(const TReply& reply, std::initializer_list<int> codes, const QString& what) const;
    void Login();
    QByteArray Scrubbed(QByteArray line) const;
    QByteArray HeloName() const;

    QString Peer() const;

    int socket_ = -1;
    std::unique_ptr<TTlsSession> tls_;
    QByteArray input_;
    bool passwordSent_ = false;
    QString acceptReply_;
    QString encryption_;
    bool loggedIn_ = false;
};

// The program's exit: every mail exchange in progress fails at once, and no
// new one starts. Any thread; for good.
void AbortMailExchanges();

// The same for the exchanges of one job (the options dialog's test mail,
// whose dialog may close while a server is silent): the job's thread makes
// them inside a TMailCancelScope of it. Outlives the scope.
class TMailCancel {
public:
    TMailCancel() = default;
    TMailCancel(const TMailCancel&) = delete;
    TMailCancel& operator=(const TMailCancel&) = delete;

    // Any thread, for good: the exchange under way fails at once as a lost
    // connection, a later one at its start. A name lookup under way is not
    // cut short.
    void Cancel();
    bool Cancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

// The exchanges the calling thread makes while the object lives answer to cancel.
class TMailCancelScope {
public:
    explicit TMailCancelScope(const TMailCancel& cancel);
    ~TMailCancelScope();
    TMailCancelScope(const TMailCancelScope&) = delete;
    TMailCancelScope& operator=(const TMailCancelScope&) = delete;

private:
    const TMailCancel* previous_;
};

} // namespace kelvaro
