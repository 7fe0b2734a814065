/*
 * Connects a GStreamer data channel to its DataChannel object across threads. Signal handlers run
 * on GStreamer's side, lock a weak pointer to the core, copy what they were given and post a task
 * to the relay; the task looks up the owner and emits there. Messages first pass the size filter
 * and are then counted against the relay's receive queue, whose overflow closes the channel.
 * Closing goes the other way: the core refuses further input, polls until the send queue is empty
 * or the deadline passes, then hands the channel on for the SCTP sender to go idle.
 */
#include "data_channel_core.hpp"

#include <QString>
#include <QTimer>

#include <cstring>

#include "gst_signal.hpp"
#include "sctp_senders.hpp"
#include "webrtc_log.hpp"

namespace lumaris::webrtc {
namespace {

using WeakCore = std::weak_ptr<DataChannelCore>;

// The wait holds no thread, and GStreamer's own close would wait for the queue without a bound;
// seconds let a file channel's queue of a few megabytes leave on a slow link.
constexpr auto kLastSendLimit = std::chrono::seconds(10);
// Pause between two looks at the send queue; about 2000 of them fit into the ten seconds above.
constexpr auto kDrainPoll = std::chrono::milliseconds(5);

}  // namespace

DataChannelState dataChannelState(GstWebRTCDataChannelState state) {
    switch (state) {
        case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
            return DataChannelState::Open;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
            return DataChannelState::Closing;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
            return DataChannelState::Closed;
        // Connecting also stands for a value not listed here.
        default:
            return DataChannelState::Connecting;
    }
}

GstWebRTCDataChannelState readyState(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    return state;
}

std::uint64_t bufferedAmount(GstWebRTCDataChannel* channel) {
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    return amount;
}

std::shared_ptr<DataChannelCore> DataChannelCore::attach(GstWebRTCDataChannel* channel, GstElement* pipeline,
                                                         std::shared_ptr<OwnerThreadRelay> relay) {
    std::shared_ptr<DataChannelCore> core(new DataChannelCore(channel, pipeline, std::move(relay)));
    // Listening cannot move into the constructor: weak_from_this is empty until a shared_ptr owns
    // the object, and with an empty pointer the handlers would return without doing anything.
    core->listen();
    return core;
}

// The queue share is taken through relay_, not the moved-from parameter, so relay_ must stay
// declared before received_.
DataChannelCore::DataChannelCore(GstWebRTCDataChannel* channel, GstElement* pipeline,
                                 std::shared_ptr<OwnerThreadRelay> relay)
    : channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))),
      relay_(std::move(relay)),
      received_(relay_->addChannel()) {
    // A weak reference, so that a channel still held by its owner does not keep the pipeline
    // alive.
    g_weak_ref_init(&pipeline_, pipeline);
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    label_ = gst::takeString(label);
}

// Runs when no handler, posted task or DataChannel holds the core any more. That can be on a
// GStreamer thread, if a handler's lock was the last reference.
DataChannelCore::~DataChannelCore() {
    for (const gulong handler : handlers_) g_signal_handler_disconnect(channel_.get(), handler);
    relay_->removeChannel(received_);
    g_weak_ref_clear(&pipeline_);
}

void DataChannelCore::listen() {
    // The handlers get a weak pointer because the core owns the channel; a strong one held by the
    // channel's signal connections would form a cycle and neither would be freed.
    const WeakCore self = weak_from_this();
    handlers_ = {
        gst::connectHeld(channel_.get(), "notify::ready-state", G_CALLBACK(&DataChannelCore::onReadyState), self),
        gst::connectHeld(channel_.get(), "on-message-string", G_CALLBACK(&DataChannelCore::onText), self),
        gst::connectHeld(channel_.get(), "on-message-data", G_CALLBACK(&DataChannelCore::onData), self),
        gst::connectHeld(channel_.get(), "on-buffered-amount-low", G_CALLBACK(&DataChannelCore::onBufferedAmountLow),
                         self),
    };
}

std::shared_ptr<DataChannel> DataChannelCore::makeChannel() {
    std::shared_ptr<DataChannel> channel(new DataChannel(shared_from_this()));
    // The DataChannel holds the core strongly and the core only points back, which avoids a cycle.
    // A relayed event that runs before this, or after the object is gone, finds no owner and is
    // dropped.
    owner_ = channel.get();
    return channel;
}

DataChannelState DataChannelCore::readState() const {
    const DataChannelState current = dataChannelState(readyState(channel_.get()));
    // Only an open channel is overridden: if GStreamer already says closed, that answer stands
    // even after a close request.
    return current == DataChannelState::Open && closeRequested_ ? DataChannelState::Closing : current;
}

void DataChannelCore::closeOnceSent() {
    // Set first, so that DataChannel::send fails from here on and the queue being waited for gets
    // no new messages from it.
    closeRequested_ = true;
    // What arrives on a channel its owner closed is not delivered: let go of it now.
    relay_->refuseChannel(received_);
    closeOnceDrained(std::chrono::steady_clock::now() + kLastSendLimit);
}

// Looks at the queue and, if bytes remain, comes back by timer instead of blocking the thread,
// which therefore needs a running event loop. If the bytes are gone after 12 ms, the looks at 0, 5
// and 10 ms wait and the one at about 15 ms closes. Past the deadline it closes with whatever is
// left. The timer holds the core, so the close completes even if the DataChannel is destroyed
// meanwhile.
void DataChannelCore::closeOnceDrained(std::chrono::steady_clock::time_point deadline) {
    if (bufferedAmount(channel_.get()) > 0 && std::chrono::steady_clock::now() < deadline) {
        QTimer::singleShot(kDrainPoll, [self = shared_from_this(), deadline] { self->closeOnceDrained(deadline); });
        return;
    }
    // Gives a strong reference for the length of the call, or null when the pipeline is already
    // gone.
    gst::GRef<GstElement> pipeline(static_cast<GstElement*>(g_weak_ref_get(&pipeline_)));
    closeOnceSctpSenderIdle(pipeline ? GST_BIN(pipeline.get()) : nullptr, channel_.get());
}

void DataChannelCore::relay(std::function<void(DataChannel&)> deliver) {
    relay_->post([self = shared_from_this(), deliver = std::move(deliver)] {
        // The owner is looked up when the task runs, not when it is posted, since the pointer may
        // be used on the owner's thread only.
        if (DataChannel* owner = self->owner_.data()) deliver(*owner);
    });
}

void DataChannelCore::relayMessage(DataChannelMessage message, std::size_t payloadBytes) {
    // Shared, so that copying the task does not copy the payload.
    auto shared = std::make_shared<DataChannelMessage>(std::move(message));
    const ReceiveQueue::Added added = relay_->postMessage(
        received_,
        [self = shared_from_this(), shared] {
            if (DataChannel* owner = self->owner_.data()) Q_EMIT owner->messageReceived(*shared);
        },
        payloadBytes);
    // An overflow is reported from a relayed task, because both the signal and the close belong to
    // the owner's thread.
    if (added.overflow == ReceiveQueue::Overflow::None) return;
    relay([overflow = added.overflow, dropped = added.dropped,
           label = QString::fromStdString(label_)](DataChannel& owner) {
        if (overflow == ReceiveQueue::Overflow::Channel) {
            qCWarning(lcWebRtc).noquote()
                << QStringLiteral(
                       "Closing data channel %1: the peer sent more than the receive limit ahead of what was read "
                       "(%2 messages dropped)")
                       .arg(label)
                       .arg(dropped);
        } else if (overflow == ReceiveQueue::Overflow::Connection) {
            qCWarning(lcWebRtc).noquote()
                << QStringLiteral(
                       "Closing data channel %1, and each one the peer sends on further: its channels together hold "
                       "more than the connection's receive limit ahead of what was read (%2 messages dropped)")
                       .arg(label)
                       .arg(dropped);
        }
        Q_EMIT owner.receiveLimitExceeded();
        owner.close();
    });
}

// Both refusing verdicts drop the piece, but only RefuseMessage raises the signal; the remaining
// pieces of that message are dropped silently.
bool DataChannelCore::admit(std::size_t pieceBytes) {
    switch (whole_.take(pieceBytes)) {
        case WholeMessageFilter::Verdict::Deliver:
            return true;
        case WholeMessageFilter::Verdict::RefuseMessage:
            relay([](DataChannel& owner) { Q_EMIT owner.oversizedMessageRefused(); });
            return false;
        case WholeMessageFilter::Verdict::DropPiece:
            return false;
    }
    return false;
}

void DataChannelCore::onReadyState(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
    const auto self = gst::held<WeakCore>(data).lock();
    if (!self) return;
    // Read now and carried by value, so the owner gets the state as of this notification, not a
    // later one.
    const DataChannelState state = dataChannelState(readyState(channel));
    self->relay([state](DataChannel& owner) { owner.handleState(state); });
}

void DataChannelCore::onText(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    const auto self = gst::held<WeakCore>(data).lock();
    // The size is checked before the text is copied, so a refused piece costs no allocation here.
    if (!self || !self->admit(text != nullptr ? std::strlen(text) : 0)) return;
    std::string content = gst::toString(text);
    const std::size_t size = content.size();
    self->relayMessage(DataChannelMessage::text(std::move(content)), size);
}

void DataChannelCore::onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    const auto self = gst::held<WeakCore>(data).lock();
    // Null bytes count as size 0 and, once admitted, go on as an empty message.
    if (!self || !self->admit(bytes != nullptr ? g_bytes_get_size(bytes) : 0)) return;
    std::vector<std::byte> payload;
    if (bytes != nullptr) {
        gsize size = 0;
        const auto* begin = static_cast<const std::byte*>(g_bytes_get_data(bytes, &size));
        payload.assign(begin, begin + size);
    }
    const std::size_t size = payload.size();
    self->relayMessage(DataChannelMessage::binary(std::move(payload)), size);
}

void DataChannelCore::onBufferedAmountLow(GstWebRTCDataChannel*, gpointer data) {
    const auto self = gst::held<WeakCore>(data).lock();
    if (!self) return;
    self->relay([](DataChannel& owner) { Q_EMIT owner.bufferedAmountLow(); });
}

}  // namespace lumaris::webrtc
