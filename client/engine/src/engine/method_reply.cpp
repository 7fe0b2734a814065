/*
 * Sends one answer for a method call over the binary reply. The three answering methods first go
 * through claim, which sets the answered flag and lets only the first one send. The destructor
 * looks at the same flag and sends the empty, not-implemented message if no answer was given.
 */
#include "engine/method_reply.hpp"

#include <utility>

#include "engine/engine_log.hpp"

namespace lumaris::engine {

MethodReply::MethodReply(BinaryReply reply, const MethodCodec& codec, std::string channel, std::string method)
    : reply_(std::move(reply)), codec_(&codec), channel_(std::move(channel)), method_(std::move(method)) {}

// Marks the source as answered, so that destroying the moved-from object sends nothing and the
// duty to answer passes to the new one.
MethodReply::MethodReply(MethodReply&& other) noexcept
    : reply_(std::move(other.reply_)),
      codec_(other.codec_),
      channel_(std::move(other.channel_)),
      method_(std::move(other.method_)),
      answered_(std::exchange(other.answered_, true)) {}

MethodReply::~MethodReply() {
    if (answered_) return;
    qCWarning(engineLog).nospace() << "No answer to " << method_.c_str() << " on " << channel_.c_str()
                                   << "; answering not implemented";
    reply_.send({});
}

bool MethodReply::claim(const char* answer) {
    // The assignment doubles as the return value, true for the first answer.
    if (!answered_) return answered_ = true;
    qCWarning(engineLog).nospace() << "Ignoring a second answer (" << answer << ") to " << method_.c_str() << " on "
                                   << channel_.c_str();
    return false;
}

void MethodReply::success(const Value& value) {
    if (claim("success")) reply_.send(codec_->encodeSuccessEnvelope(value));
}

void MethodReply::error(std::string code, std::string message, Value details) {
    if (claim("error"))
        reply_.send(codec_->encodeErrorEnvelope({std::move(code), std::move(message), std::move(details)}));
}

void MethodReply::notImplemented() {
    if (claim("not implemented")) reply_.send({});
}

}  // namespace lumaris::engine
