/*
 * Forms the owner-facing side of a data channel: sends, closes and buffer readings go down to the
 * shared core, and state changes come back up from it as signals. Two views of the state exist.
 * The cached one follows the signals that were emitted, while sending asks the core for the live
 * one, which turns to closing as soon as a close is requested.
 */
#include "data_channel.hpp"

#include "data_channel_core.hpp"

namespace lumaris::webrtc {

std::string_view stateName(DataChannelState state) {
    switch (state) {
        case DataChannelState::Connecting:
            return "connecting";
        case DataChannelState::Open:
            return "open";
        case DataChannelState::Closing:
            return "closing";
        case DataChannelState::Closed:
            return "closed";
    }
    // Reached only by a value outside the enumerators.
    return "closed";
}

std::string_view DataChannelMessage::text() const {
    const auto* text = std::get_if<std::string>(&content_);
    return text != nullptr ? std::string_view(*text) : std::string_view();
}

std::span<const std::byte> DataChannelMessage::binary() const {
    const auto* data = std::get_if<std::vector<std::byte>>(&content_);
    return data != nullptr ? std::span<const std::byte>(*data) : std::span<const std::byte>();
}

// Starting from the core's present state means that handleState signals only what differs from it.
DataChannel::DataChannel(std::shared_ptr<DataChannelCore> core) : core_(std::move(core)), state_(core_->readState()) {}

DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const {
    return core_->label();
}

VoidResult DataChannel::send(std::string_view text) {
    // The live state is asked because the cached one lags until the relayed event has run on this
    // thread.
    if (core_->readState() != DataChannelState::Open) return std::unexpected(Error{ErrorCode::ChannelNotOpen, label()});
    // A string_view need not end in a null character, which the C call below relies on, hence the
    // copy.
    const std::string terminated(text);
    GError* raw = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(core_->channel(), terminated.c_str(), &raw)) {
        gst::ErrorRef error(raw);
        return std::unexpected(Error{ErrorCode::SendFailed, error ? error->message : label()});
    }
    return {};
}

VoidResult DataChannel::send(std::span<const std::byte> data) {
    if (core_->readState() != DataChannelState::Open) return std::unexpected(Error{ErrorCode::ChannelNotOpen, label()});
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* raw = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(core_->channel(), bytes, &raw);
    // This drops our own reference whether or not the send succeeded, so it stands before the
    // early return.
    g_bytes_unref(bytes);
    if (!sent) {
        gst::ErrorRef error(raw);
        return std::unexpected(Error{ErrorCode::SendFailed, error ? error->message : label()});
    }
    return {};
}

std::uint64_t DataChannel::bufferedAmount() const {
    return webrtc::bufferedAmount(core_->channel());
}

std::uint64_t DataChannel::bufferedAmountLowThreshold() const {
    guint64 threshold = 0;
    g_object_get(core_->channel(), "buffered-amount-low-threshold", &threshold, nullptr);
    return threshold;
}

void DataChannel::setBufferedAmountLowThreshold(std::uint64_t threshold) {
    g_object_set(core_->channel(), "buffered-amount-low-threshold", static_cast<guint64>(threshold), nullptr);
}

void DataChannel::close() {
    core_->closeOnceSent();
}

void DataChannel::handleState(DataChannelState state) {
    // The same state reported twice gives one signal. The cache is updated before emitting, so a
    // slot that calls state() sees the new value.
    if (state == state_) return;
    state_ = state;
    Q_EMIT stateChanged(state);
}

}  // namespace lumaris::webrtc
