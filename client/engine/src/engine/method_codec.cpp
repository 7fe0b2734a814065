/*
 * Frames method calls and replies as standard codec values written back to back in one buffer.
 * Each decoder reads the parts in the order its encoder wrote them and accepts the buffer only if
 * nothing follows the last part. Both sides must work on the whole message, envelope byte
 * included, because alignment padding is counted from the start of the buffer.
 */
#include "engine/method_codec.hpp"

#include "engine/standard_message_codec.hpp"

namespace lumaris::engine {

namespace {

constexpr std::uint8_t kSuccessEnvelope = 0;
constexpr std::uint8_t kErrorEnvelope = 1;

}  // namespace

const StandardMethodCodec& StandardMethodCodec::instance() {
    static const StandardMethodCodec codec;
    return codec;
}

std::vector<std::uint8_t> StandardMethodCodec::encodeMethodCall(const MethodCall& call) const {
    std::vector<std::uint8_t> out;
    writeValue(out, Value(call.method));
    writeValue(out, call.arguments);
    return out;
}

std::expected<MethodCall, CodecError> StandardMethodCodec::decodeMethodCall(
    std::span<const std::uint8_t> message) const {
    ValueReader reader(message);
    auto method = reader.readValue();
    if (!method) return std::unexpected(method.error());
    if (!method->isString()) return std::unexpected(CodecError::invalidMethodCall);
    auto arguments = reader.readValue();
    if (!arguments) return std::unexpected(arguments.error());
    if (!reader.atEnd()) return std::unexpected(CodecError::trailingBytes);
    return MethodCall{*method->asString(), std::move(*arguments)};
}

std::vector<std::uint8_t> StandardMethodCodec::encodeSuccessEnvelope(const Value& value) const {
    // The leading byte counts towards alignment: a double has its type at offset 1, padding at 2
    // to 7 and its data at 8, 16 bytes in all.
    std::vector<std::uint8_t> out{kSuccessEnvelope};
    writeValue(out, value);
    return out;
}

std::vector<std::uint8_t> StandardMethodCodec::encodeErrorEnvelope(const MethodError& error) const {
    std::vector<std::uint8_t> out{kErrorEnvelope};
    writeValue(out, Value(error.code));
    // An empty message is written as null, and decodeEnvelope turns null back into an empty
    // string, so the error survives the round trip.
    writeValue(out, error.message.empty() ? Value() : Value(error.message));
    writeValue(out, error.details);
    return out;
}

std::expected<MethodResult, CodecError> StandardMethodCodec::decodeEnvelope(
    std::span<const std::uint8_t> envelope) const {
    ValueReader reader(envelope);
    auto kind = reader.readByte();
    if (!kind) return std::unexpected(CodecError::invalidEnvelope);
    // Starts as a failure, so a kind byte other than 0 or 1 matches neither branch and comes back
    // as invalidEnvelope.
    std::expected<MethodResult, CodecError> result = std::unexpected(CodecError::invalidEnvelope);
    if (*kind == kSuccessEnvelope) {
        auto value = reader.readValue();
        if (!value) return std::unexpected(value.error());
        result = MethodResult::success(std::move(*value));
    } else if (*kind == kErrorEnvelope) {
        auto code = reader.readValue();
        if (!code) return std::unexpected(code.error());
        auto message = reader.readValue();
        if (!message) return std::unexpected(message.error());
        auto details = reader.readValue();
        if (!details) return std::unexpected(details.error());
        if (!code->isString() || !(message->isString() || message->isNull())) {
            return std::unexpected(CodecError::invalidEnvelope);
        }
        const auto* text = message->asString();
        result = MethodResult::error({*code->asString(), text != nullptr ? *text : std::string(), std::move(*details)});
    }
    // Checked only after a successful read, so an unknown kind is not reported as trailing bytes.
    if (result && !reader.atEnd()) return std::unexpected(CodecError::trailingBytes);
    return result;
}

}  // namespace lumaris::engine
