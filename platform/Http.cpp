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

struct TMultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The easy handle inside the multi handle, for as long as the object lives:
// it must leave before either is freed.
class TAttached {
public:
    TAttached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy)
    {
        if (curl_multi_add_handle(multi, easy) != CURLM_OK)
            throw EError("The HTTP request could not be created.");
    }
    ~TAttached() { curl_multi_remove_handle(multi_, easy_); }
    TAttached(const TAttached&) = delete;
    TAttached& operator=(const TAttached&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

QString CancelledText(const QString& url)
{
    return QStringLiteral("HTTP GET of %1 was cancelled.").arg(url);
}

void CheckMulti(CURLMcode mc, const QString& url)
{
    if (mc != CURLM_OK)
        throw EError(
            QStringLiteral("HTTP GET of %1 failed: %2").arg(url, QString::fromUtf8(curl_multi_strerror(mc))));
}

} // namespace

void THttpCancel::Cancel()
{
    std::lock_guard guard(lock_);
    cancelled_ = true;
    // The lock keeps the multi handle alive: Get unregisters it before freeing it.
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool THttpCancel::Cancelled() const
{
    std::lock_guard guard(lock_);
    return cancelled_;
}

// Makes a transfer reachable by its cancel token while the object lives.
class TIdHTTP::TWatch {
public:
    TWatch(THttpCancel* cancel, CURLM* multi, const QString& url) : cancel_(cancel)
    {
        if (!cancel_)
            return;
        std::lock_guard guard(cancel_->lock_);
        if (cancel_->cancelled_)
            throw EError(CancelledText(url));
        cancel_->multi_ = multi;
    }
    ~TWatch()
    {
        if (!cancel_)
            return;
        std::lock_guard guard(cancel_->lock_);
        cancel_->multi_ = nullptr;
    }
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;

private:
    THttpCancel* cancel_;
};

QString TIdHTTP::Get(const QString& url, THttpCancel* cancel)
{
    EnsureCurlInitialised();
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    std::unique_ptr<CURLM, TMultiDeleter> multi(curl_multi_init());
    if (!curl || !multi)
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

    // The multi interface rather than a blocking perform, so that a Cancel from
    // another thread wakes the wait at once instead of at the next progress call.
    const TAttached attached(multi.get(), c);
    const TWatch watch(cancel, multi.get(), url);
    CURLcode rc = CURLE_FAILED_INIT; // until the transfer reports its end
    for (;;) {
        int running = 0;
        CheckMulti(curl_multi_perform(multi.get(), &running), url);
        if (running == 0)
            break;
        if (cancel && cancel->Cancelled())
            throw EError(CancelledText(url));
        // Returns on socket activity, at the transfer's own next time-out or at a Cancel.
        CheckMulti(curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr), url);
    }
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE)
            rc = message->data.result;
    }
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
