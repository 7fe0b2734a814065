/*
 * Carries method calls over the binary messenger in both directions. An outgoing call is encoded
 * by the channel's codec and sent under the channel's name, and the reply bytes come back as a
 * MethodResult; the awaited form is a coroutine around the callback form. An incoming call is
 * decoded and handed over with a MethodReply that holds the way back. The callbacks given to the
 * messenger copy what they need and do not refer to the channel object, but they keep a plain
 * pointer to the codec, which must outlive them.
 */
#include "engine/method_channel.hpp"

#include <coroutine>
#include <optional>
#include <utility>

#include "engine/engine_log.hpp"

namespace lumaris::engine {

MethodChannel::MethodChannel(std::string name, BinaryMessenger messenger, const MethodCodec& codec)
    : name_(std::move(name)), messenger_(std::move(messenger)), codec_(&codec) {}

void MethodChannel::invokeMethod(std::string method, Value arguments, ResultCallback onResult) const {
    auto encoded = codec_->encodeMethodCall({std::move(method), std::move(arguments)});
    if (!onResult) {
        messenger_.send(name_, std::move(encoded));
        return;
    }
    messenger_.send(name_, std::move(encoded), [codec = codec_, onResult = std::move(onResult)](Message reply) {
        // Not-implemented travels as an empty message, so it is caught before decoding, which
        // would report it as an invalid envelope.
        if (reply.empty()) return onResult(MethodResult::notImplemented());
        auto result = codec->decodeEnvelope(reply);
        if (result) return onResult(std::move(*result));
        onResult(MethodResult::error({"malformed_reply", std::string(engine::message(result.error())), {}}));
    });
}

QCoro::Task<MethodResult> MethodChannel::invoke(std::string method, Value arguments) const {
    // The static coroutine takes the channel by value, so its frame owns a copy and the task can
    // outlive this object.
    return awaitResult(*this, {std::move(method), std::move(arguments)});
}

QCoro::Task<MethodResult> MethodChannel::awaitResult(MethodChannel channel, MethodCall call) {
    struct ReplyAwaiter {
        const MethodChannel& channel;
        MethodCall& call;
        std::optional<MethodResult> result;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting) {
            channel.invokeMethod(std::move(call.method), std::move(call.arguments),
                                 [this, waiting](MethodResult reply) {
                                     result = std::move(reply);
                                     // Must come after the result is stored, as resuming reads it
                                     // at once; the awaiter may be gone when this returns.
                                     waiting.resume();
                                 });
        }
        MethodResult await_resume() { return std::move(*result); }
    };
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    ReplyAwaiter awaiter{channel, call, std::nullopt};
    co_return co_await awaiter;
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
    if (!handler) {
        messenger_.setMessageHandler(name_, {});
        return;
    }
    messenger_.setMessageHandler(
        name_, [name = name_, codec = codec_, handler = std::move(handler)](Message bytes, BinaryReply reply) {
            auto call = codec->decodeMethodCall(bytes);
            if (!call) {
                const auto why = engine::message(call.error());
                qCWarning(engineLog).nospace().noquote()
                    << "Unreadable method call on " << QString::fromStdString(name) << ": "
                    << QString::fromUtf8(why.data(), static_cast<qsizetype>(why.size()));
                return;
            }
            // Copied first, because the next statement moves the call away.
            auto method = call->method;
            handler(std::move(*call), MethodReply(std::move(reply), *codec, name, std::move(method)));
        });
}

}  // namespace lumaris::engine
