/*
 * Gives clipboard sync a callback that picks its channel when called: the input channel if open,
 * else the companion channel if that is open, else an empty handle.
 */
#include "session/remote_session_notifier.hpp"

namespace lumaris::app {

void RemoteSessionNotifier::startClipboardSync() {
    clipboard_.startClipboardSync([this] { return clipboardTransport(); });
}

RemoteSessionNotifier::ChannelHandle RemoteSessionNotifier::clipboardTransport() const {
    const auto open = [](const ChannelHandle& channel) {
        return channel && channel->state() == webrtc::DataChannelState::Open;
    };
    if (open(inputChannel_)) return inputChannel_;
    return open(companionChannel_) ? companionChannel_ : ChannelHandle();
}

}  // namespace lumaris::app
