#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumaris::engine {

namespace detail {
struct MessengerCore;
}

using Message = std::vector<std::uint8_t>;

// The one answer to a message, which may be given from any thread. An empty answer means
// "not implemented"; a reply dropped without an answer gives that answer.
class BinaryReply {
public:
    BinaryReply() = default;
    BinaryReply(BinaryReply&& other) noexcept = default;
    BinaryReply& operator=(BinaryReply&& other) noexcept;
    ~BinaryReply();

    void send(Message reply);

private:
    friend class BinaryMessenger;
    BinaryReply(std::shared_ptr<detail::MessengerCore> core, std::function<void(Message)> onReply);

    std::shared_ptr<detail::MessengerCore> core_;
    std::function<void(Message)> onReply_;
};

// One side of the engine's channel layer: App holds one, the program's plugins the other. A
// message sent on one side reaches the handler registered under the same channel name on the
// other side. Sending works from any thread; handlers and reply callbacks always run later, on
// the main thread, from the Qt event loop, never inside the call that sent. A message to a
// channel without a handler is answered "not implemented". A cheap handle: copies share the side.
class BinaryMessenger {
public:
    using ReplyCallback = std::function<void(Message reply)>;
    using MessageHandler = std::function<void(Message message, BinaryReply reply)>;

    // Without `onReply` no answer travels back.
    void send(std::string channel, Message message, ReplyCallback onReply = {}) const;
    // An empty handler removes the channel's handler.
    void setMessageHandler(std::string channel, MessageHandler handler) const;

private:
    friend class EngineMessenger;
    BinaryMessenger(std::shared_ptr<detail::MessengerCore> core, int side) : core_(std::move(core)), side_(side) {}

    std::shared_ptr<detail::MessengerCore> core_;
    int side_;
};

// Owns both sides of one engine's messenger. Made and destroyed on the main thread; once it is
// gone, messages and replies still in flight are dropped and handlers are released.
class EngineMessenger {
public:
    EngineMessenger();
    ~EngineMessenger();
    EngineMessenger(const EngineMessenger&) = delete;
    EngineMessenger& operator=(const EngineMessenger&) = delete;

    BinaryMessenger appSide() const { return {core_, 0}; }
    BinaryMessenger hostSide() const { return {core_, 1}; }

private:
    std::shared_ptr<detail::MessengerCore> core_;
};

}  // namespace lumaris::engine
