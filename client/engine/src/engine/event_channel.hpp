#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/binary_messenger.hpp"
#include "engine/method_codec.hpp"

namespace lumaris::engine {

namespace detail {
struct EventStreamState;
}

// Where a stream handler puts its events, from any thread, in order. Once the listener has
// cancelled or listened again, or after endOfStream, the sink sends nothing more.
class EventSink {
public:
    EventSink(std::shared_ptr<detail::EventStreamState> stream, std::uint64_t subscription);

    void success(const Value& event);
    void error(std::string code, std::string message = {}, Value details = {});
    void endOfStream();

private:
    void send(Message message, bool last);

    std::shared_ptr<detail::EventStreamState> stream_;
    std::uint64_t subscription_;
    bool ended_ = false;
};

// The producing side of an event channel. Runs on the main thread. An error refuses the request.
class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    virtual std::optional<MethodError> onListen(const Value& arguments, std::unique_ptr<EventSink> events) = 0;
    virtual std::optional<MethodError> onCancel(const Value& arguments) = 0;
};

// A named stream of events. The producing side sets a stream handler; the listening side, on
// the other side of the messenger, asks for the stream with "listen" and ends it with "cancel",
// both method calls of the channel's codec. Events travel as success or error envelopes, the
// end of the stream as an empty message.
class EventChannel {
public:
    struct Listener {
        std::function<void(Value event)> onEvent;
        std::function<void(MethodError error)> onError;
        std::function<void()> onDone;
    };

    EventChannel(std::string name, BinaryMessenger messenger,
                 const MethodCodec& codec = StandardMethodCodec::instance());

    // A null handler removes it.
    void setStreamHandler(std::shared_ptr<StreamHandler> handler) const;

    // Callbacks run on the main thread; a refused listen reaches `onError`.
    void listen(Value arguments, Listener listener) const;
    void cancel(Value arguments = {}) const;

private:
    std::string name_;
    BinaryMessenger messenger_;
    const MethodCodec* codec_;
};

}  // namespace lumaris::engine
