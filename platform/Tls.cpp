/*
 * Runs the client side of a TLS connection through OpenSSL on a connected socket that the caller
 * supplies and that is never closed here. The constructor does the whole handshake, certificate
 * check included, so an object that exists is ready for Receive and Send. Bytes pass through a
 * custom BIO whose callbacks find the session's TData, record errno there and turn a would-block
 * into a retry. During the handshake the verify callback stores the first certificate failure in
 * the same TData, and the constructor words it for the user. After the handshake, Receive and Send
 * return -1 when the socket is not ready; the caller then polls for Wants and calls again.
 */
#include "platform/Tls.h"

#include "platform/ErrnoText.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QStringList>

#include <cerrno>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

namespace kelvaro {

// OpenSSL keeps raw pointers to this object, as BIO data and as the SSL's app data, so its address
// must stay fixed while ssl lives. As a complete member it is also destroyed when the session's
// constructor throws, which is how a failed handshake releases ssl and context.
struct TTlsSession::TData {
    int socket = -1;
    QString peer;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    // Poll event for the next retry, written by both Receive and Send whenever they return -1.
    short wants = POLLIN;
    int socketError = 0; // errno of the last failed send or recv
    // The first certificate check that failed, seen by the verify callback.
    long verifyError = X509_V_OK;
    // Its meaning depends on verifyError: a date, a list of names or an issuer. Empty when the
    // certificate did not yield it.
    QString verifyDetail;

    ~TData()
    {
        if (ssl)
            SSL_free(ssl); // frees the socket BIO too, never the socket
        if (context)
            SSL_CTX_free(context);
    }
};

namespace {

// Texts from a certificate reach an error box: no control characters, no novels.
QString Printable(QString text)
{
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u'?';
    }
    // Length counts UTF-16 units: a text of 250 comes out as its first 200 plus three dots, one of
    // exactly 200 unchanged.
    return text.size() > 200 ? text.left(200) + QStringLiteral("...") : text;
}

// Empties this thread's OpenSSL error queue while reading it, so a second call in a row gives an
// empty string. Callers take that empty result as the sign to fall back on errno.
QString OpenSslErrors()
{
    QStringList reasons;
    while (const unsigned long e = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(e);
        // OpenSSL may have no text for a code; its hexadecimal number is then shown instead.
        reasons.append(reason ? QString::fromUtf8(reason) : QString::number(e, 16));
    }
    reasons.removeDuplicates();
    return reasons.join(QStringLiteral(", "));
}

// Our own socket BIO: OpenSSL's writes with write(), and a server that hangs
// up would then end the program with SIGPIPE.
TTlsSession::TData* DataOf(BIO* bio)
{
    return static_cast<TTlsSession::TData*>(BIO_get_data(bio));
}

int BioWrite(BIO* bio, const char* data, int size)
{
    TTlsSession::TData* d = DataOf(bio);
    // Retry flags left from an earlier call would make SSL_get_error report a wait where there was
    // a real failure.
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(d->socket, data, size_t(size), MSG_NOSIGNAL);
    if (n >= 0)
        return int(n);
    // An interrupted call counts as a retry too, not as an error. Other errno values are saved at
    // once, because later library calls may overwrite errno before the message is built.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        BIO_set_retry_write(bio);
    else
        d->socketError = errno;
    return -1;
}

int BioRead(BIO* bio, char* buffer, int size)
{
    TTlsSession::TData* d = DataOf(bio);
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(d->socket, buffer, size_t(size), 0);
    // A 0 from recv means the peer has closed. It sets neither a retry flag nor socketError, and
    // Receive relies on that to tell a hang-up from a failure.
    if (n >= 0)
        return int(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        BIO_set_retry_read(bio);
    else
        d->socketError = errno;
    return -1;
}

long BioCtrl(BIO*, int command, long, void*)
{
    // The handshake flushes its output through the BIO and would fail if the flush were answered
    // with 0. Nothing is buffered here, so there is no work to do.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio)
{
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised. The TData
    // pointer follows later, in the session's constructor, before any traffic.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketMethod()
{
    // Built once, on first use, and shared by all sessions: type indexes come from a small
    // process-wide range that one per session would use up. C++ makes the initialisation of a
    // local static thread-safe.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvaro socket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
        }
        return m;
    }();
    return method;
}

QString NameEntry(const X509_NAME* name, int nid)
{
    // Starting from -1 includes the first entry in the search; if the name holds several entries
    // of this kind, the first one wins.
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0)
        return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    // The explicit length keeps a zero byte inside the name from cutting it short; Printable later
    // shows that byte as a question mark.
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

QString IssuerName(X509* cert)
{
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    QString name = NameEntry(issuer, NID_commonName);
    if (name.isEmpty())
        name = NameEntry(issuer, NID_organizationName);
    return name;
}

// The names a certificate is for: its DNS and IP subject alternative names,
// or its common name when it has none.
QStringList CertificateNames(X509* cert)
{
    QStringList names;
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // Without the extension the pointer is null: the loop is skipped, and the free below accepts
    // null.
    for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(alternatives, i);
        if (n->type == GEN_DNS) {
            const ASN1_STRING* s = n->d.dNSName;
            names.append(QString::fromLatin1(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                             ASN1_STRING_length(s)));
        } else if (n->type == GEN_IPADD) {
            const ASN1_STRING* s = n->d.iPAddress;
            const unsigned char* b = ASN1_STRING_get0_data(s);
            if (ASN1_STRING_length(s) == 4)
                names.append(QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]));
            else
                names.append(QStringLiteral("an IPv6 address"));
        }
    }
    GENERAL_NAMES_free(alternatives);
    // Also reached when the extension holds only other kinds of name, such as e-mail addresses. If
    // there is no common name either, the empty entry is removed below and the list ends up empty.
    if (names.isEmpty())
        names.append(NameEntry(X509_get_subject_name(cert), NID_commonName));
    names.removeAll(QString());
    return names;
}

QString Date(const ASN1_TIME* time)
{
    tm t{};
    // The null check matters: given a null time, ASN1_TIME_to_tm fills in the current time instead
    // of failing.
    if (!time || ASN1_TIME_to_tm(time, &t) != 1)
        return {};
    // Years in tm count from 1900 and months from 0, so tm_year 99 with tm_mon 0 prints as 1999-01
    // before the day.
    return QString::asprintf("%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// OpenSSL calls this during SSL_connect for its verification steps. It only records: ok is
// returned unchanged, so a failed check still ends the handshake. Returning 1 there would accept
// the certificate.
int VerifyCallback(int ok, X509_STORE_CTX* store)
{
    if (ok)
        return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* d = ssl ? static_cast<TTlsSession::TData*>(SSL_get_app_data(ssl)) : nullptr;
    // Keeping the first failure makes the error code and its detail belong to the same
    // certificate.
    if (!d || d->verifyError != X509_V_OK)
        return ok;
    d->verifyError = X509_STORE_CTX_get_error(store);
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!cert)
        return ok;
    // The detail must be fetched now, while the certificate is at hand; the constructor sees only
    // the code and this text. The cases have to match those of VerifyReason, which decides how the
    // detail is worded.
    switch (d->verifyError) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        d->verifyDetail = Date(X509_get0_notAfter(cert));
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        d->verifyDetail = Date(X509_get0_notBefore(cert));
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        d->verifyDetail = CertificateNames(cert).join(QStringLiteral(", "));
        break;
    default:
        d->verifyDetail = IssuerName(cert);
        break;
    }
    d->verifyDetail = Printable(d->verifyDetail);
    return ok;
}

// Why the certificate was refused, in words a user can act on.
QString VerifyReason(long error, const QString& detail, const QString& host)
{
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return detail.isEmpty() ? QStringLiteral("it has expired")
                                : QStringLiteral("it has expired (valid until %1)").arg(detail);
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return detail.isEmpty() ? QStringLiteral("it is not valid yet")
                                : QStringLiteral("it is not valid yet (valid from %1)").arg(detail);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        // Both values go into one arg call, so a "%2" inside a certificate's name is not taken for
        // a placeholder, as it would be with chained calls.
        return detail.isEmpty()
                   ? QStringLiteral("it was issued for another name than '%1'").arg(host)
                   : QStringLiteral("it was issued for another name (%1), not for '%2'").arg(detail, host);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: {
        const QString issuer = detail.isEmpty() ? QString() : QStringLiteral(" '%1'").arg(detail);
        return QStringLiteral("its issuer%1 is unknown: it is not among this system's trusted certificates")
            .arg(issuer);
    }
    case X509_V_ERR_CERT_REVOKED:
        return QStringLiteral("it has been revoked");
    default:
        return QString::fromUtf8(X509_verify_cert_error_string(error));
    }
}

// Decides which identity the certificate must carry: an IP address or a DNS name. The parser
// returns null for anything that is not an IPv4 or IPv6 address.
bool IsAddressLiteral(const QString& host)
{
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.toLatin1().constData());
    ASN1_OCTET_STRING_free(address);
    return address != nullptr;
}

} // namespace

QString ExtraCaFile()
{
    return qEnvironmentVariable("KELVARO_EXTRA_CA_FILE");
}

// Either returns with the handshake finished and the certificate accepted, or throws EError. The
// socket should be non-blocking: the deadline is applied only in poll, so a blocking recv or send
// inside SSL_connect could outlast it.
TTlsSession::TTlsSession(int socket, const QString& host, const QString& peer, const QDeadlineTimer& deadline)
    : d_(std::make_unique<TData>())
{
    d_->socket = socket;
    d_->peer = peer;
    ERR_clear_error();
    // Reads the error queue when called, so it has to run before another OpenSSL call changes or
    // clears the queue.
    const auto failed = [&](const QString& what) {
        return EError(
            QStringLiteral("Could not set up TLS for %1: %2 (%3).").arg(peer, what, OpenSslErrors()));
    };

    d_->context = SSL_CTX_new(TLS_client_method());
    if (!d_->context)
        throw failed(QStringLiteral("no TLS context"));
    SSL_CTX_set_min_proto_version(d_->context, TLS1_2_VERSION);
    SSL_CTX_set_verify(d_->context, SSL_VERIFY_PEER, VerifyCallback);
    if (SSL_CTX_set_default_verify_paths(d_->context) != 1)
        throw failed(QStringLiteral("the system's trusted certificates could not be read"));
    const QString extra = ExtraCaFile();
    // These certificates are added to the system's, not used in their place. A file that is named
    // but unreadable stops the connection, so a wrong setting shows up here rather than later as
    // an unknown issuer.
    if (!extra.isEmpty() && SSL_CTX_load_verify_file(d_->context, extra.toLocal8Bit().constData()) != 1)
        throw EError(
            QStringLiteral("The trusted certificates of KELVARO_EXTRA_CA_FILE ('%1') could not be read: %2.")
                .arg(extra, OpenSslErrors()));

    d_->ssl = SSL_new(d_->context);
    BIO* bio = d_->ssl ? BIO_new(SocketMethod()) : nullptr;
    if (!bio)
        throw failed(QStringLiteral("no TLS session"));
    BIO_set_data(bio, d_.get());
    // With the same BIO for both directions, SSL_set_bio takes over a single reference, so
    // SSL_free releases it and no separate BIO_free is needed.
    SSL_set_bio(d_->ssl, bio, bio);
    SSL_set_app_data(d_->ssl, d_.get());

    const QByteArray name = host.toUtf8();
    if (IsAddressLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(d_->ssl), name.constData());
    } else {
        // SNI takes names only; a trailing dot is not part of a certificate's name.
        QByteArray plain = name;
        // A host given as "mail.example." is sent and checked as "mail.example".
        if (plain.endsWith('.'))
            plain.chop(1);
        SSL_set_tlsext_host_name(d_->ssl, plain.constData());
        // A wildcard must fill a whole label: "*.example.org" can match, "m*.example.org" cannot.
        SSL_set_hostflags(d_->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(d_->ssl, plain.constData()) != 1)
            throw failed(QStringLiteral("the host name cannot be checked"));
    }

    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
        // would turn a plain wait into a fatal error. Receive and Send clear it for the same
        // reason.
        ERR_clear_error();
        const int rc = SSL_connect(d_->ssl);
        if (rc == 1)
            return;
        const int error = SSL_get_error(d_->ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            pollfd p{socket, short(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            // The remaining time is computed anew in each round, so many short waits together
            // still keep to the deadline. An expired deadline gives 0, a poll that does not wait;
            // one that never expires gives -1, which poll takes as no limit.
            const int ready = poll(&p, 1, int(deadline.remainingTime()));
            if (ready == 0)
                throw EError(QStringLiteral("The TLS handshake with %1 did not complete in time.").arg(peer));
            if (ready < 0 && errno != EINTR)
                throw EError(
                    QStringLiteral("The TLS handshake with %1 failed: %2.").arg(peer, ErrnoText(errno)));
            continue;
        }
        const long verify = SSL_get_verify_result(d_->ssl);
        // Checked before the error queue, which would only say in general terms that verification
        // failed. The callback's code is preferred because verifyDetail was gathered for it.
        if (verify != X509_V_OK || d_->verifyError != X509_V_OK) {
            const long reason = d_->verifyError != X509_V_OK ? d_->verifyError : verify;
            throw EError(QStringLiteral("The certificate of %1 was not accepted: %2.")
                             .arg(peer, VerifyReason(reason, d_->verifyDetail, host)));
        }
        // Sources from most to least specific: OpenSSL's own reason, then the errno the BIO saved,
        // and with neither of them, a peer that hung up.
        QString why = OpenSslErrors();
        if (why.isEmpty())
            why = d_->socketError ? ErrnoText(d_->socketError)
                                  : QStringLiteral("the server closed the connection");
        throw EError(QStringLiteral("The TLS handshake with %1 failed: %2. (Does the server speak TLS on "
                                    "this port? Port 465 is for \"TLS\", port 587 for \"STARTTLS\".)")
                         .arg(peer, why));
    }
}

// Defaulted here because unique_ptr needs the complete TData to delete it. Destruction sends
// nothing to the peer; the closing message is up to Close.
TTlsSession::~TTlsSession() = default;

// Returns the number of bytes read, 0 at the end of the connection, or -1 when the caller should
// poll for Wants and call again. Other failures throw.
qsizetype TTlsSession::Receive(char* buffer, qsizetype size)
{
    ERR_clear_error();
    size_t done = 0;
    const int rc = SSL_read_ex(d_->ssl, buffer, size_t(size), &done);
    if (rc == 1)
        return qsizetype(done);
    const int error = SSL_get_error(d_->ssl, rc);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        d_->wants = POLLIN;
        return -1;
    // A read may need to write first, for instance to answer a protocol message, so the caller
    // must poll for Wants rather than assume POLLIN.
    case SSL_ERROR_WANT_WRITE:
        d_->wants = POLLOUT;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        // Both records are empty only when BioRead got 0 from recv. A saved errno or a queued
        // error means a real failure and goes on to the throw below.
        if (d_->socketError == 0 && ERR_peek_error() == 0)
            return 0; // closed without close_notify: still the end of the connection
        [[fallthrough]];
    default: {
        QString why = OpenSslErrors();
        if (why.isEmpty())
            why = ErrnoText(d_->socketError);
        throw EError(QStringLiteral("The encrypted connection to %1 failed: %2.").arg(d_->peer, why));
    }
    }
}

// Partial writes are not enabled, so success means that all size bytes were taken. After -1
// nothing may be counted as sent, and the next call must pass the same buffer and size, because
// OpenSSL rejects a retry with different arguments.
qsizetype TTlsSession::Send(const char* data, qsizetype size)
{
    ERR_clear_error();
    size_t done = 0;
    const int rc = SSL_write_ex(d_->ssl, data, size_t(size), &done);
    if (rc == 1)
        return qsizetype(done);
    const int error = SSL_get_error(d_->ssl, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        d_->wants = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return -1;
    }
    QString why = OpenSslErrors();
    if (why.isEmpty())
        why =
            d_->socketError ? ErrnoText(d_->socketError) : QStringLiteral("the server closed the connection");
    throw EError(QStringLiteral("The encrypted connection to %1 failed: %2.").arg(d_->peer, why));
}

// Meaningful right after a -1 from Receive or Send; a later success does not reset it.
short TTlsSession::Wants() const
{
    return d_->wants;
}

// Bytes already decrypted no longer show up in a poll of the socket. If a record of 1000 bytes is
// read into a buffer of 400, 600 stay here, and a caller that polls without asking first may wait
// although data is ready.
bool TTlsSession::Pending() const
{
    return SSL_pending(d_->ssl) > 0;
}

QString TTlsSession::Description() const
{
    return QStringLiteral("%1, %2").arg(QString::fromLatin1(SSL_get_version(d_->ssl)),
                                        QString::fromLatin1(SSL_get_cipher_name(d_->ssl)));
}

// Sends the closing message without waiting for the peer's answer, and ignores failure because the
// connection is ending anyway. The socket stays open for its owner to close.
void TTlsSession::Close() noexcept
{
    ERR_clear_error();
    SSL_shutdown(d_->ssl);
    // Errors from the shutdown would otherwise stay in the queue for the next OpenSSL user on this
    // thread.
    ERR_clear_error();
}

} // namespace kelvaro
