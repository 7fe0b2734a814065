/*
 * Runs event streams over a message channel: one side serves "listen" and "cancel" calls, the
 * other receives envelopes under the same channel name. Each accepted listen gets a numbered sink,
 * and the shared state records which number is current, so events from a replaced or cancelled
 * sink are dropped. An empty message marks the end of a stream.
 */
#include "engine/event_channel.hpp"

#include <mutex>
#include <utility>

#include "engine/engine_log.hpp"
#include "engine/method_reply.hpp"

namespace lumaris::engine {

namespace detail {

// Shared by the channel's handler and its sinks: which subscription is current.
struct EventStreamState {
    EventStreamState(std::string name, BinaryMessenger messenger, const MethodCodec& codec)
        : name(std::move(name)), messenger(std::move(messenger)), codec(&codec) {}

    const std::string name;
    const BinaryMessenger messenger;
    const MethodCodec* const codec;
    std::mutex mutex;
    std::uint64_t subscription = 0;
    bool listening = false;
};

}  // namespace detail

namespace {

// Calls the stream handler with the mutex released, since onListen may send events at once and
// EventSink::send takes that mutex. An error from the handler becomes the reply.
void handleStreamCall(const std::shared_ptr<detail::EventStreamState>& shared, StreamHandler& handler,
                      const MethodCall& call, MethodReply reply) {
    auto& stream = *shared;
    std::optional<MethodError> refusal;
    if (call.method == "listen") {
        bool replacing = false;
        std::uint64_t subscription = 0;
        {
            std::scoped_lock lock(stream.mutex);
            replacing = stream.listening;
            stream.listening = true;
            // A second listen turns 1 into 2, so the sink holding 1 falls silent even before its
            // stream is cancelled.
            subscription = ++stream.subscription;
        }
        if (replacing) {
            // A failure to cancel the old stream is only logged; the new listen goes ahead.
            if (auto failed = handler.onCancel({})) {
                qCWarning(engineLog).nospace().noquote()
                    << "Failed to cancel the earlier stream on " << QString::fromStdString(stream.name) << ": "
                    << QString::fromStdString(failed->message);
            }
        }
        refusal = handler.onListen(call.arguments, std::make_unique<EventSink>(shared, subscription));
        if (refusal) {
            std::scoped_lock lock(stream.mutex);
            // Clears the flag only if this listen is still the current one, so a newer
            // subscription is not switched off.
            if (stream.subscription == subscription) stream.listening = false;
        }
    } else if (call.method == "cancel") {
        bool wasListening = false;
        {
            std::scoped_lock lock(stream.mutex);
            wasListening = std::exchange(stream.listening, false);
            // Counting up here as well keeps the cancelled sink silent after a later listen:
            // listen gives 1, cancel 2, the next listen 3.
            ++stream.subscription;
        }
        refusal = wasListening ? handler.onCancel(call.arguments)
                               : std::optional<MethodError>(MethodError{"error", "No active stream to cancel", {}});
    } else {
        return reply.notImplemented();
    }
    if (refusal) return reply.error(std::move(refusal->code), std::move(refusal->message), std::move(refusal->details));
    reply.success();
}

}  // namespace

EventSink::EventSink(std::shared_ptr<detail::EventStreamState> stream, std::uint64_t subscription)
    : stream_(std::move(stream)), subscription_(subscription) {}

void EventSink::success(const Value& event) {
    send(stream_->codec->encodeSuccessEnvelope(event), false);
}

void EventSink::error(std::string code, std::string message, Value details) {
    send(stream_->codec->encodeErrorEnvelope({std::move(code), std::move(message), std::move(details)}), false);
}

void EventSink::endOfStream() {
    send({}, true);
}

void EventSink::send(Message message, bool last) {
    // Sending under the lock keeps events of one subscription in the order they were made.
    std::scoped_lock lock(stream_->mutex);
    if (ended_ || !stream_->listening || stream_->subscription != subscription_) return;
    ended_ = last;
    // Only queues the message, so no handler runs while the lock is held.
    stream_->messenger.send(stream_->name, std::move(message));
}

EventChannel::EventChannel(std::string name, BinaryMessenger messenger, const MethodCodec& codec)
    : name_(std::move(name)), messenger_(std::move(messenger)), codec_(&codec) {}

void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> handler) const {
    if (!handler) {
        messenger_.setMessageHandler(name_, {});
        return;
    }
    auto stream = std::make_shared<detail::EventStreamState>(name_, messenger_, *codec_);
    messenger_.setMessageHandler(name_, [stream, handler = std::move(handler)](Message bytes, BinaryReply binary) {
        auto call = stream->codec->decodeMethodCall(bytes);
        // Returning drops `binary` unanswered, which tells the caller "not implemented".
        if (!call) return;
        MethodReply reply(std::move(binary), *stream->codec, stream->name, call->method);
        handleStreamCall(stream, *handler, *call, std::move(reply));
    });
}

void EventChannel::listen(Value arguments, Listener listener) const {
    auto shared = std::make_shared<const Listener>(std::move(listener));
    // Registered before "listen" is sent, so that the first events find a handler. The listener is
    // shared with the reply callback below.
    messenger_.setMessageHandler(name_, [name = name_, codec = codec_, shared](Message bytes, BinaryReply) {
        if (bytes.empty()) {
            if (shared->onDone) shared->onDone();
            return;
        }
        auto event = codec->decodeEnvelope(bytes);
        if (!event) {
            qCWarning(engineLog).nospace().noquote() << "Unreadable event on " << QString::fromStdString(name);
        } else if (const auto* failure = event->errorReply()) {
            if (shared->onError) shared->onError(*failure);
        } else if (shared->onEvent) {
            shared->onEvent(event->value());
        }
    });
    messenger_.send(name_, codec_->encodeMethodCall({"listen", std::move(arguments)}),
                    [name = name_, codec = codec_, shared](Message reply) {
                        if (!shared->onError) return;
                        // An empty reply means that nobody serves the channel, and is reported as
                        // an error. A success reply needs no callback.
                        if (reply.empty())
                            return shared->onError({"unimplemented", "No stream handler on " + name, {}});
                        auto result = codec->decodeEnvelope(reply);
                        if (result && result->isError()) shared->onError(*result->errorReply());
                    });
}

void EventChannel::cancel(Value arguments) const {
    // Removed first, so events already on their way no longer reach the listener. The cancel call
    // asks for no reply, so a refusal goes unreported.
    messenger_.setMessageHandler(name_, {});
    messenger_.send(name_, codec_->encodeMethodCall({"cancel", std::move(arguments)}));
}

}  // namespace lumaris::engine
