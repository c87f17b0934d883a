#pragma once
// A small HTTP client over libcurl: one GET of a URL, the body as text, an
// EError on any failure.
#include <QString>

namespace kelvaro {

class TIdHTTP {
public:
    // Limits chosen so that a dead or hostile server cannot freeze the caller
    // (the version check waits on the main thread) or fill its memory.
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
    // error status (400 and up) or the body is larger than maxBodyBytes.
    QString Get(const QString& url);
};

} // namespace kelvaro
