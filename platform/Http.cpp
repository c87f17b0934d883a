#include "platform/Http.h"

#include "platform/Error.h"

#include <QByteArray>
#include <curl/curl.h>
#include <memory>

namespace kelvaro {

namespace {

struct TBody {
    QByteArray data;
    qint64 limit = 0;
    bool tooLarge = false;
};

size_t WriteBody(char* ptr, size_t size, size_t count, void* userdata)
{
    auto* body = static_cast<TBody*>(userdata);
    const size_t n = size * count;
    if (body->data.size() + qint64(n) > body->limit) {
        body->tooLarge = true;
        return 0; // any other count than n aborts the transfer
    }
    body->data.append(ptr, qsizetype(n));
    return n;
}

void EnsureCurlInitialised()
{
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
        throw EError(QStringLiteral("The HTTP library could not be initialised: %1")
                         .arg(QString::fromUtf8(curl_easy_strerror(rc))));
}

struct TCurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

} // namespace

QString TIdHTTP::Get(const QString& url)
{
    EnsureCurlInitialised();
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw EError("The HTTP request could not be created.");

    const QByteArray urlBytes = url.toUtf8();
    TBody body;
    body.limit = maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, urlBytes.constData());
    // Neither the URL nor a redirect may reach file:, ftp: or anything else.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalTimeoutMs);
    // No signals: the resolver's time-out must not rely on SIGALRM in a threaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Kelvaro");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode rc = curl_easy_perform(c);
    if (body.tooLarge)
        throw EError(
            QStringLiteral("The answer from %1 is larger than %2 bytes.").arg(url).arg(maxBodyBytes));
    if (rc != CURLE_OK) {
        const QString reason = QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(rc));
        throw EError(QStringLiteral("HTTP GET of %1 failed: %2").arg(url, reason));
    }
    return QString::fromUtf8(body.data);
}

} // namespace kelvaro
