#pragma once
// A small SMTP client and mail message: plain SMTP (RFC 5321) over one TCP
// connection, no TLS, optional AUTH LOGIN; the message is built here as an
// RFC 5322 text with RFC 2047 encoded words wherever a header needs them.
// Errors are EError with a message fit for the user; the password never
// appears in one.
#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <initializer_list>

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
    // any SMTP dot-stuffing. An empty mail agent writes no X-Mailer.
    QByteArray EncodedMessage(const QString& mailAgent) const;
};

// Refuses (EError) an address that would change the SMTP command or the
// header it goes into: line breaks, other control characters, '<' and '>'.
void CheckMailAddress(const QString& address);

enum TIdSMTPAuthenticationType { atNone, atDefault };

class TIdSMTP {
public:
    QString Host;
    int Port = 25;
    TIdSMTPAuthenticationType AuthType = atDefault;
    QString Username;
    QString Password;
    QString MailAgent; // the X-Mailer header
    // Milliseconds: for the whole TCP connect (all addresses of the host), and
    // for each server reply or each write to the server.
    int ConnectTimeout = 30000;
    int ReadTimeout = 30000;

    TIdSMTP() = default;
    ~TIdSMTP(); // an open connection is dropped without QUIT
    TIdSMTP(const TIdSMTP&) = delete;
    TIdSMTP& operator=(const TIdSMTP&) = delete;

    // Opens the connection, reads the greeting, greets with EHLO (HELO when
    // EHLO is refused) and logs in with AUTH LOGIN when AuthType is atDefault,
    // the user name is not empty and the server offers LOGIN.
    void Connect();
    // MAIL FROM (the From address), RCPT TO (each recipient), DATA.
    void Send(const TIdMessage& message);
    // QUIT and close. The mail is already accepted, so this never throws.
    void Disconnect() noexcept;
    bool Connected() const { return socket_ >= 0; }

private:
    struct TReply {
        int code = 0;
        QStringList lines; // as the server sent them, without CRLF
        QString Text() const { return lines.join(QLatin1Char('\n')); }
    };

    void OpenSocket();
    void CloseSocket() noexcept;
    void Write(const QByteArray& data);
    QByteArray ReadLine(const QDeadlineTimer& deadline);
    TReply ReadReply();
    TReply Command(const QByteArray& line);
    void Expect(const TReply& reply, std::initializer_list<int> codes, const QString& what) const;
    void Login();
    QString Scrubbed(QString text) const;
    QByteArray HeloName() const;

    int socket_ = -1;
    QByteArray input_;
    bool passwordSent_ = false;
};

} // namespace kelvaro
