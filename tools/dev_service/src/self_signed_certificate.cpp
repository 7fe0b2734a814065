/*
 * Builds a self-signed certificate with OpenSSL and carries it over to Qt's types by way of PEM
 * text in memory. The key comes first, then the certificate gets its serial, dates, names, public
 * key and alternative names, and the signature comes last because it covers all of them. Owning
 * pointers free the OpenSSL objects on every return, and a failure at any step gives an error text
 * instead of an identity.
 */
#include "self_signed_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace lumaris::dev_service {
namespace {

// Makes a deleter type out of an OpenSSL free function, so the unique_ptr needs no function
// pointer stored beside the object.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

// Counted from now, while the start lies an hour back, so the whole window is 25 hours.
constexpr long kValiditySeconds = 24 * 3600;

// The pointer leads into the BIO's own buffer; QByteArray copies the bytes, so the result outlives
// the BIO.
QByteArray drain(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

bool describe(X509* certificate, const QByteArray& commonName) {
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return false;
    // A clear top bit keeps the encoded integer positive without an extra leading zero byte: 0xFF
    // becomes 0x7F.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, Deleter<BN_free>> number(BN_bin2bn(serial, sizeof serial, nullptr));
    // This name belongs to the certificate and must not be freed here.
    X509_NAME* name = X509_get_subject_name(certificate);
    // Version 2 stands for X.509 v3, which extensions require. The issuer is set last because the
    // call copies the name, which must already hold its CN; subject and issuer are equal as the
    // certificate signs itself.
    return number && X509_set_version(certificate, 2) == 1 &&
           BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr &&
           X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
           X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds) != nullptr &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(commonName.constData()), -1, -1, 0) == 1 &&
           X509_set_issuer_name(certificate, name) == 1;
}

bool addSubjectAltName(X509* certificate, const QByteArray& address) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    QByteArray alternatives = "IP:127.0.0.1,DNS:localhost";
    if (address != "127.0.0.1") alternatives.prepend("IP:" + address + ",");
    const Extension names(X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alternatives.constData()));
    // X509_add_ext stores a copy, so the extension made here is still freed by its owner.
    return names && X509_add_ext(certificate, names.get(), -1) == 1;
}

}  // namespace

std::expected<TlsIdentity, QString> makeSelfSignedIdentity(const QHostAddress& address) {
    const QByteArray host = address.toString().toLatin1();
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Certificate certificate(X509_new());
    // The chain stops at the first failure, so no step gets a null key or certificate. X509_sign
    // returns the signature's length, hence the test for zero or less. Anything changed in the
    // certificate after it would break the signature.
    if (!key || !certificate || !describe(certificate.get(), host) ||
        X509_set_pubkey(certificate.get(), key.get()) != 1 || !addSubjectAltName(certificate.get(), host) ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        return std::unexpected(QStringLiteral("cannot make the TLS certificate"));
    }
    const Bio certificatePem(BIO_new(BIO_s_mem()));
    const Bio keyPem(BIO_new(BIO_s_mem()));
    if (!certificatePem || !keyPem || PEM_write_bio_X509(certificatePem.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::unexpected(QStringLiteral("cannot encode the TLS identity"));
    }
    TlsIdentity identity{QSslCertificate(drain(certificatePem.get())), QSslKey(drain(keyPem.get()), QSsl::Ec)};
    // Qt's constructors report unreadable PEM only through a null object.
    if (identity.certificate.isNull() || identity.key.isNull()) {
        return std::unexpected(QStringLiteral("cannot read back the TLS identity"));
    }
    return identity;
}

}  // namespace lumaris::dev_service
