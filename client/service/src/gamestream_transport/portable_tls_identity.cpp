/*
 * Creates a key, a self-signed certificate and a TLS server context, and computes the
 * certificate's digest, all in memory. Generation runs in a fixed order: the certificate needs the
 * key, the context needs both, and the digest is taken over the encoded certificate once it is
 * signed. OpenSSL objects sit in owning pointers so that each failure can return at once, and
 * every failure is turned into a TlsIdentity error from OpenSSL's error queue.
 */
#include "gamestream_transport/portable_tls_identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <array>

#include "sha256.hpp"

namespace lumaris::service {

namespace {

// Any fixed name serves: viewers pin the certificate's digest, not its name.
constexpr char kHostName[] = "lumaris-gamestream-host.local";
constexpr char kCommonName[] = "Lumaris GameStream Host";
// 10 * 365 days is 315,360,000 seconds; leap days are not counted, so it ends a little short of
// ten calendar years.
constexpr long kValiditySeconds = 10L * 365 * 24 * 60 * 60;
// With at most 127 bits the top bit of a 16-byte integer stays clear, so the serial number encodes
// as positive without an extra byte.
constexpr int kSerialBits = 127;

// Makes a C free function part of the pointer's type, so the owning pointers below need not store
// it.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

using Failure = std::unexpected<PortableGameStreamHostError>;

// The step that failed, with the library's own reason when it gave one.
Failure failure(std::string_view step) {
    // Takes the earliest queued error, then empties the queue so that a later failure cannot
    // report a leftover reason.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Failure(PortableGameStreamHostError::tls_identity(std::string(step)));
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    return Failure(PortableGameStreamHostError::tls_identity(fmt::format("{}: {}", step, reason.data())));
}

// The first -1 lets OpenSSL measure the string, the second appends the entry at the end, and 0
// starts a new name component.
bool add_name_entry(X509_NAME* name, const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
}

std::expected<CertificatePtr, PortableGameStreamHostError> self_signed_certificate(EVP_PKEY* key) {
    CertificatePtr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
        return failure("create the certificate");
    }
    BignumPtr serial(BN_new());
    if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()))) {
        return failure("draw the serial number");
    }
    if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds)) {
        return failure("set the validity");
    }
    // The certificate owns this name, so it is not wrapped or freed here. Using it as issuer too
    // is what a self-signed certificate requires; the call copies it.
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    if (!add_name_entry(subject, "CN", kCommonName) || X509_set_issuer_name(certificate.get(), subject) != 1) {
        return failure("set the subject");
    }
    NamesPtr names(GENERAL_NAMES_new());
    // Raw pointers, because ownership moves on in two steps: the text to the name, then the name
    // to the list. Until then the failure path frees both by hand, and both free functions accept
    // null.
    GENERAL_NAME* dns_name = GENERAL_NAME_new();
    ASN1_IA5STRING* dns_text = ASN1_IA5STRING_new();
    if (!names || !dns_name || !dns_text || ASN1_STRING_set(dns_text, kHostName, -1) != 1) {
        GENERAL_NAME_free(dns_name);
        ASN1_IA5STRING_free(dns_text);
        return failure("build the subject alternative name");
    }
    // From here dns_text belongs to dns_name, so a failed push frees only dns_name; after a
    // successful push the list frees it.
    GENERAL_NAME_set0_value(dns_name, GEN_DNS, dns_text);
    if (sk_GENERAL_NAME_push(names.get(), dns_name) == 0) {
        GENERAL_NAME_free(dns_name);
        return failure("build the subject alternative name");
    }
    // The extension is stored as an encoded copy, so names remains owned here. The 0 marks it as
    // not critical.
    if (X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return failure("add the subject alternative name");
    }
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's size, hence the test for 0 instead of 1.
    if (X509_set_pubkey(certificate.get(), key) != 1 || X509_sign(certificate.get(), key, EVP_sha256()) == 0) {
        return failure("sign the certificate");
    }
    return certificate;
}

std::expected<std::shared_ptr<SSL_CTX>, PortableGameStreamHostError> build_server_config(X509* certificate,
                                                                                         EVP_PKEY* key) {
    // The context takes its own references to the certificate and key, so it stays usable after
    // generate() releases its pointers.
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) return failure("create the TLS server configuration");
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1) {
        return failure("limit the TLS versions");
    }
    if (SSL_CTX_use_certificate(context.get(), certificate) != 1 || SSL_CTX_use_PrivateKey(context.get(), key) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        return failure("install the certificate");
    }
    // Viewers are authorised by NVHTTP, not by a client certificate.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

std::string lower_hex(const Sha256Digest& digest) {
    std::string text;
    text.reserve(digest.size() * 2);
    // Padding to two digits keeps the length fixed: byte 0x0A becomes "0a", not "a".
    for (const std::uint8_t byte : digest) text += fmt::format("{:02x}", byte);
    return text;
}

}  // namespace

std::expected<PortableTlsIdentity, PortableGameStreamHostError> PortableTlsIdentity::generate() {
    // Errors left on this thread by earlier OpenSSL work would otherwise be given as the reason
    // for a failure below.
    ERR_clear_error();
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return failure("generate the P-256 key");
    auto certificate = self_signed_certificate(key.get());
    if (!certificate) return std::unexpected(certificate.error());
    auto config = build_server_config(certificate->get(), key.get());
    if (!config) return std::unexpected(config.error());

    // With a null output the call only returns the encoded length; the second call writes.
    const int length = i2d_X509(certificate->get(), nullptr);
    if (length <= 0) return failure("encode the certificate");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a separate
    // variable.
    unsigned char* out = der.data();
    if (i2d_X509(certificate->get(), &out) != length) return failure("encode the certificate");
    // Computed in its own statement because der is moved away in the next one.
    std::string digest = lower_hex(sha256(der));
    return PortableTlsIdentity(std::move(digest), std::move(der), std::move(*config));
}

}  // namespace lumaris::service
