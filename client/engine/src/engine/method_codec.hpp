#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "engine/codec_error.hpp"
#include "engine/method_result.hpp"

namespace lumaris::engine {

// Turns method calls and their replies into messages and back.
class MethodCodec {
public:
    virtual ~MethodCodec() = default;

    virtual std::vector<std::uint8_t> encodeMethodCall(const MethodCall& call) const = 0;
    virtual std::expected<MethodCall, CodecError> decodeMethodCall(std::span<const std::uint8_t> message) const = 0;
    virtual std::vector<std::uint8_t> encodeSuccessEnvelope(const Value& value) const = 0;
    virtual std::vector<std::uint8_t> encodeErrorEnvelope(const MethodError& error) const = 0;
    // A success or error reply; never not-implemented, which travels as an empty reply instead.
    virtual std::expected<MethodResult, CodecError> decodeEnvelope(std::span<const std::uint8_t> envelope) const = 0;
};

// The standard method codec, on the standard message codec's values in one buffer:
//   method call:    method name (a string value), then the arguments value
//   success reply:  byte 0, then the value
//   error reply:    byte 1, then code (string), message (string or null), details (any value)
class StandardMethodCodec final : public MethodCodec {
public:
    // The codec has no state; one instance serves every channel.
    static const StandardMethodCodec& instance();

    std::vector<std::uint8_t> encodeMethodCall(const MethodCall& call) const override;
    std::expected<MethodCall, CodecError> decodeMethodCall(std::span<const std::uint8_t> message) const override;
    std::vector<std::uint8_t> encodeSuccessEnvelope(const Value& value) const override;
    std::vector<std::uint8_t> encodeErrorEnvelope(const MethodError& error) const override;
    std::expected<MethodResult, CodecError> decodeEnvelope(std::span<const std::uint8_t> envelope) const override;
};

}  // namespace lumaris::engine
