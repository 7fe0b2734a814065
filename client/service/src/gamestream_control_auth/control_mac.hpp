#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "gamestream_control_auth/control_auth_error.hpp"
#include "gamestream_wire/control_mac_label.hpp"
#include "secret_bytes.hpp"

namespace lumaris::service {

// Prefixed to the session's control secret before hashing; the viewer uses the same label.
using gamestream_wire::kControlMacKeyLabel;

using ControlMacKey = SecretBytes<32>;
using ControlTag = std::array<std::uint8_t, 16>;

// SHA-256 over the label followed by the 32-byte control secret (video key, then IV).
ControlMacKey derive_control_mac_key(const SecretBytes<32>& control_secret);

// HMAC-SHA-256 keyed once and truncated to 16 bytes. Not for concurrent use.
class ControlMac {
public:
    explicit ControlMac(const ControlMacKey& key);
    ControlMac(ControlMac&&) noexcept;
    ControlMac& operator=(ControlMac&&) noexcept;
    ~ControlMac();

    ControlTag tag(std::span<const std::uint8_t> plaintext);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The datagram: the plaintext followed by its tag. Plaintexts above 8176 bytes are refused.
std::expected<std::vector<std::uint8_t>, GameStreamControlAuthError> protect_with_key(
    std::span<const std::uint8_t> plaintext, const ControlMacKey& key);

}  // namespace lumaris::service
