#pragma once
// A certificate authority made for one test, trusted by the program through
// KELVARO_EXTRA_CA_FILE while the object lives, and server certificates for
// the loopback mail server: a good one, one for another name, an expired one,
// and one from an authority nobody trusts.
#include <QString>
#include <QTemporaryDir>

namespace kelvaro::test {

class TTestPki {
public:
    enum class TKind { Good, OtherName, Expired, UnknownIssuer };
    struct TFiles {
        QString cert, key; // PEM
    };

    TTestPki();
    ~TTestPki();
    TTestPki(const TTestPki&) = delete;
    TTestPki& operator=(const TTestPki&) = delete;

    // Good: for 127.0.0.1 and localhost. OtherName: for other.kelvaro.test only.
    TFiles Server(TKind kind);
    QString CaFile() const;

private:
    QTemporaryDir dir_;
    QByteArray previous_;
    bool hadPrevious_ = false;
};

} // namespace kelvaro::test
