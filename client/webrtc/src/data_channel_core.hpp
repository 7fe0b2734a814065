#pragma once

// The GStreamer side of a data channel: it owns the webrtcbin channel, listens to its
// signals on GStreamer's threads and relays every event to the owner's thread, where the
// DataChannel object emits it. Internal.

#include "data_channel.hpp"
#include "gst_ref.hpp"
#include "owner_thread_relay.hpp"
#include "whole_message_filter.hpp"

#include <QPointer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumaris::webrtc {

class DataChannelCore : public std::enable_shared_from_this<DataChannelCore> {
public:
    // Takes a reference to the channel and starts listening; any thread.
    // `pipeline` is the session's, where the channel's SCTP encoder lives.
    static std::shared_ptr<DataChannelCore> attach(GstWebRTCDataChannel* channel, GstElement* pipeline,
                                                   std::shared_ptr<OwnerThreadRelay> relay);
    ~DataChannelCore();

    // Owner thread: the object the events go to from now on.
    std::shared_ptr<DataChannel> makeChannel();

    GstWebRTCDataChannel* channel() const { return channel_.get(); }
    const std::string& label() const { return label_; }
    // Closing from the moment a close is asked for, though GStreamer's channel is open until then.
    DataChannelState readState() const;
    // Owner thread: closes the channel once what was sent on it has reached the association, or
    // after ten seconds at most; nothing more can be sent meanwhile.
    void closeOnceSent();

private:
    DataChannelCore(GstWebRTCDataChannel* channel, GstElement* pipeline, std::shared_ptr<OwnerThreadRelay> relay);
    void closeOnceDrained(std::chrono::steady_clock::time_point deadline);
    void listen();
    void relay(std::function<void(DataChannel&)> deliver);
    void relayMessage(DataChannelMessage message, std::size_t payloadBytes);
    // False for a piece of a message over the size limit, which is dropped.
    bool admit(std::size_t pieceBytes);

    static void onReadyState(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data);
    static void onText(GstWebRTCDataChannel* channel, const gchar* text, gpointer data);
    static void onData(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data);
    static void onBufferedAmountLow(GstWebRTCDataChannel* channel, gpointer data);

    gst::GRef<GstWebRTCDataChannel> channel_;
    GWeakRef pipeline_;
    std::atomic<bool> closeRequested_{false};
    std::shared_ptr<OwnerThreadRelay> relay_;
    const ReceiveQueue::ChannelId received_;  // this channel's share of the relay's queue
    std::string label_;
    WholeMessageFilter whole_{kMaximumMessageSize};
    std::vector<gulong> handlers_;
    QPointer<DataChannel> owner_;  // owner thread only
};

DataChannelState dataChannelState(GstWebRTCDataChannelState state);
// GStreamer's own state of the channel, which knows nothing of a close still waiting for the queue.
GstWebRTCDataChannelState readyState(GstWebRTCDataChannel* channel);
// Bytes the channel holds that have not yet left it for the SCTP encoder; any thread.
std::uint64_t bufferedAmount(GstWebRTCDataChannel* channel);

}  // namespace lumaris::webrtc
