#pragma once
// A TLS client session (OpenSSL) over a TCP socket that is already connected,
// for the protocols we speak ourselves. The server's certificate is checked
// against the system's trusted certificates and against the host name the user
// gave; there is no way to skip the check. The environment variable
// KELVARO_EXTRA_CA_FILE may name a PEM file of further trusted certificates
// (a company's own authority, or a test's).
#include <QDeadlineTimer>
#include <QString>

#include <memory>

namespace kelvaro {

class TTlsSession {
public:
    // Handshake over the non-blocking socket, which stays owned by the
    // caller. host: the name or address checked against the certificate;
    // peer: how error texts name the server ("the SMTP server 'x'").
    // Throws EError, with the reason a certificate was refused.
    TTlsSession(int socket, const QString& host, const QString& peer, const QDeadlineTimer& deadline);
    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    // Non-blocking, like recv and send: the number of bytes; 0 from Receive
    // when the server closed the connection; -1 when the caller must wait
    // for the socket event Wants() and call again. Throws EError on a failure.
    qsizetype Receive(char* buffer, qsizetype size);
    qsizetype Send(const char* data, qsizetype size);
    short Wants() const;
    // Decrypted bytes waiting to be received without touching the socket.
    bool Pending() const;

    // The protocol and cipher agreed on, e.g. "TLSv1.3, TLS_AES_256_GCM_SHA384".
    QString Description() const;
    // Tells the server that we are done (close_notify) without waiting for its answer.
    void Close() noexcept;

    struct TData;

private:
    std::unique_ptr<TData> d_;
};

// The extra trusted certificates' file, from KELVARO_EXTRA_CA_FILE; empty when unset.
QString ExtraCaFile();

} // namespace kelvaro
