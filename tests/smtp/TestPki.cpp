#include "tests/smtp/TestPki.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace kelvaro::test {

namespace {

constexpr long kDay = 24 * 3600;

struct TKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TCertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TCertFree>;

void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test PKI: ") + what);
}

TKey NewKey()
{
    TKey key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Signed by issuer (issuerKey), or by itself when issuer is null.
TCert NewCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long fromSeconds,
              long toSeconds, const char* altNames)
{
    static long serial = 1;
    TCert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toSeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (!issuer) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    Check(X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

void WritePem(const QString& path, X509* cert, EVP_PKEY* key)
{
    FILE* f = std::fopen(QFile::encodeName(path).constData(), "w");
    Check(f != nullptr, "file");
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    Check(ok, "PEM");
}

} // namespace

TTestPki::TTestPki()
{
    Check(dir_.isValid(), "temporary folder");
    TKey caKey = NewKey();
    TCert ca = NewCert(caKey.get(), "Kelvaro Test CA", nullptr, nullptr, -kDay, 30 * kDay, nullptr);
    WritePem(CaFile(), ca.get(), nullptr);
    WritePem(dir_.filePath(QStringLiteral("ca.key")), nullptr, caKey.get());
    hadPrevious_ = qEnvironmentVariableIsSet("KELVARO_EXTRA_CA_FILE");
    previous_ = qgetenv("KELVARO_EXTRA_CA_FILE");
    qputenv("KELVARO_EXTRA_CA_FILE", QFile::encodeName(CaFile()));
}

TTestPki::~TTestPki()
{
    if (hadPrevious_)
        qputenv("KELVARO_EXTRA_CA_FILE", previous_);
    else
        qunsetenv("KELVARO_EXTRA_CA_FILE");
}

QString TTestPki::CaFile() const
{
    return dir_.filePath(QStringLiteral("ca.pem"));
}

TTestPki::TFiles TTestPki::Server(TKind kind)
{
    FILE* f = std::fopen(QFile::encodeName(dir_.filePath(QStringLiteral("ca.key"))).constData(), "r");
    Check(f != nullptr, "CA key");
    TKey caKey(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    f = std::fopen(QFile::encodeName(CaFile()).constData(), "r");
    Check(f != nullptr, "CA certificate");
    TCert ca(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    Check(caKey && ca, "CA");

    TKey rogueKey;
    TCert rogue;
    X509* issuer = ca.get();
    EVP_PKEY* issuerKey = caKey.get();
    if (kind == TKind::UnknownIssuer) {
        rogueKey = NewKey();
        rogue = NewCert(rogueKey.get(), "Untrusted Test CA", nullptr, nullptr, -kDay, 30 * kDay, nullptr);
        issuer = rogue.get();
        issuerKey = rogueKey.get();
    }
    const bool expired = kind == TKind::Expired;
    TKey key = NewKey();
    TCert cert = NewCert(key.get(), kind == TKind::OtherName ? "other.kelvaro.test" : "localhost", issuer,
                         issuerKey, expired ? -30 * kDay : -kDay, expired ? -2 * kDay : 30 * kDay,
                         kind == TKind::OtherName ? "DNS:other.kelvaro.test" : "IP:127.0.0.1,DNS:localhost");
    static const char* const names[] = {"good", "other-name", "expired", "unknown-issuer"};
    const QString base = dir_.filePath(QString::fromLatin1(names[int(kind)]));
    TFiles files{base + QStringLiteral(".pem"), base + QStringLiteral(".key")};
    WritePem(files.cert, cert.get(), nullptr);
    WritePem(files.key, nullptr, key.get());
    return files;
}

} // namespace kelvaro::test
