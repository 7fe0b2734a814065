#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gamestream_transport/portable_gamestream_host_error.hpp"

namespace lumaris::service {

// The NVHTTP listener's self-made TLS identity: a fresh P-256 key and self-signed certificate,
// the TLS 1.2 and 1.3 server configuration built from them, and the certificate digest that
// viewers pin. Made anew at every host start; the key never leaves the process.
class PortableTlsIdentity {
public:
    static std::expected<PortableTlsIdentity, PortableGameStreamHostError> generate();

    // SHA-256 of the certificate's DER, 64 lower-case hexadecimal digits.
    const std::string& certificate_sha256() const { return certificate_sha256_; }
    std::span<const std::uint8_t> certificate_der() const { return certificate_der_; }
    // Shared read-only by every handshake.
    SSL_CTX* server_config() const { return server_config_.get(); }

private:
    PortableTlsIdentity(std::string certificate_sha256, std::vector<std::uint8_t> certificate_der,
                        std::shared_ptr<SSL_CTX> server_config)
        : certificate_sha256_(std::move(certificate_sha256)),
          certificate_der_(std::move(certificate_der)),
          server_config_(std::move(server_config)) {}

    std::string certificate_sha256_;
    std::vector<std::uint8_t> certificate_der_;
    std::shared_ptr<SSL_CTX> server_config_;
};

}  // namespace lumaris::service
