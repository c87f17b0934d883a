#pragma once
// A small HTTP client over libcurl: one GET of a URL, the body as text, an
// EError on any failure.
#include <QString>

#include <mutex>

namespace kelvaro {

// Lets another thread end a GET at once: the program's exit or a closed window
// must not wait for a silent server's time-out. One object per GET; it must
// outlive the GET.
class THttpCancel {
public:
    THttpCancel() = default;
    THttpCancel(const THttpCancel&) = delete;
    THttpCancel& operator=(const THttpCancel&) = delete;

    // Any thread, for good: the GET under way fails at once, a later one at its start.
    void Cancel();
    bool Cancelled() const;

private:
    friend class TIdHTTP;
    mutable std::mutex lock_;
    bool cancelled_ = false;
    void* multi_ = nullptr; // the transfer under way, whose wait Cancel wakes
};

class TIdHTTP {
public:
    // Limits chosen so that a dead or hostile server cannot keep the caller
    // waiting for ever or fill its memory.
    static constexpr long kDefaultConnectTimeoutMs = 5'000; // until the TCP (and TLS) connection stands
    static constexpr long kDefaultTotalTimeoutMs = 15'000;  // the whole request, redirects included
    static constexpr qint64 kDefaultMaxBodyBytes = 64 * 1024;
    static constexpr long kMaxRedirects = 5;

    long connectTimeoutMs = kDefaultConnectTimeoutMs;
    long totalTimeoutMs = kDefaultTotalTimeoutMs;
    qint64 maxBodyBytes = kDefaultMaxBodyBytes;

    // GETs the URL and gives the body, decoded as UTF-8, without any other
    // change. Only http and https are spoken, also when redirected. Throws
    // EError when the request cannot be completed, the server answers with an
    // error status (400 and up), the body is larger than maxBodyBytes or
    // cancel (if given) is cancelled.
    QString Get(const QString& url, THttpCancel* cancel = nullptr);

private:
    class TWatch;
};

} // namespace kelvaro
