#pragma once

#include "webrtc_error.hpp"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumaris::webrtc {

class DataChannelCore;

// The largest message a channel delivers: what a connection announces by leaving the SDP's
// max-message-size out, and what webrtcbin lets a peer send. A larger one reaches the channel in
// pieces and is refused whole (oversizedMessageRefused).
inline constexpr std::size_t kMaximumMessageSize = 64 * 1024;

struct DataChannelInit {
    bool ordered = true;
    std::optional<int> maxRetransmits;     // unlimited when absent
    std::optional<int> maxPacketLifeTime;  // milliseconds; unlimited when absent
    std::string protocol;
    bool negotiated = false;
    std::optional<int> id;  // used only for a negotiated channel; otherwise chosen by the engine
};

enum class DataChannelState { Connecting, Open, Closing, Closed };

std::string_view stateName(DataChannelState state);

class DataChannelMessage {
public:
    static DataChannelMessage text(std::string text) { return DataChannelMessage(std::move(text)); }
    static DataChannelMessage binary(std::vector<std::byte> data) { return DataChannelMessage(std::move(data)); }

    bool isBinary() const { return std::holds_alternative<std::vector<std::byte>>(content_); }
    // Empty for the other kind of message.
    std::string_view text() const;
    std::span<const std::byte> binary() const;

private:
    explicit DataChannelMessage(std::variant<std::string, std::vector<std::byte>> content)
        : content_(std::move(content)) {}

    std::variant<std::string, std::vector<std::byte>> content_;
};

// One SCTP data channel of a peer connection. Lives on its peer connection's thread; its
// signals are emitted there, in the order the events happened.
class DataChannel : public QObject {
    Q_OBJECT

public:
    ~DataChannel() override;

    const std::string& label() const;
    DataChannelState state() const { return state_; }

    // Queues one message; fails when the channel is not open or the engine refuses it.
    VoidResult send(std::string_view text);
    VoidResult send(std::span<const std::byte> data);

    // Bytes queued for sending and not yet handed to the transport, read at the moment of the call.
    std::uint64_t bufferedAmount() const;
    std::uint64_t bufferedAmountLowThreshold() const;
    void setBufferedAmountLowThreshold(std::uint64_t threshold);

    // Closes once what was sent has reached the transport, or after ten seconds at most, so that
    // a last message sent just before is not lost. Messages received and not yet delivered, and any
    // that arrive later, are dropped.
    void close();

Q_SIGNALS:
    void stateChanged(lumaris::webrtc::DataChannelState state);
    void messageReceived(const lumaris::webrtc::DataChannelMessage& message);
    // The buffered amount fell to the low threshold or below.
    void bufferedAmountLow();
    // The peer sent more than the engine's receive limit ahead of what this thread read, on this
    // channel or on all channels of the connection together: what waited on this channel was
    // dropped, and the channel closes.
    void receiveLimitExceeded();
    // The peer sent a message over kMaximumMessageSize, which was dropped whole however many
    // pieces it came in; once per such message.
    void oversizedMessageRefused();

private:
    friend class DataChannelCore;
    explicit DataChannel(std::shared_ptr<DataChannelCore> core);

    void handleState(DataChannelState state);

    std::shared_ptr<DataChannelCore> core_;
    DataChannelState state_;
};

}  // namespace lumaris::webrtc
