// Decodes arbitrary bytes as a message, a method call and a reply envelope; whatever decodes
// must encode again into bytes that decode to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/method_codec.hpp"
#include "engine/standard_message_codec.hpp"

using lumaris::engine::MethodResult;
using lumaris::engine::StandardMessageCodec;
using lumaris::engine::StandardMethodCodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto& codec = StandardMethodCodec::instance();

    if (auto value = StandardMessageCodec::decode(bytes)) {
        auto again = StandardMessageCodec::decode(StandardMessageCodec::encode(*value));
        if (!again || !(*again == *value)) std::abort();
    }
    if (auto call = codec.decodeMethodCall(bytes)) {
        auto again = codec.decodeMethodCall(codec.encodeMethodCall(*call));
        if (!again || !(*again == *call)) std::abort();
    }
    if (auto reply = codec.decodeEnvelope(bytes)) {
        const auto* error = reply->errorReply();
        auto again = codec.decodeEnvelope(error != nullptr ? codec.encodeErrorEnvelope(*error)
                                                           : codec.encodeSuccessEnvelope(reply->value()));
        if (!again || !(*again == *reply)) std::abort();
    }
    return 0;
}
