/*
 * Finds the sink pads of the pipeline's SCTP encoders and acts on them or on the pads that feed
 * them. Idle probes on the feeding pads tell when a push into an encoder has returned: one
 * function waits for that up to a deadline, another closes a data channel at that moment. The
 * third flushes the inputs, which ends pushes that are stuck.
 */
#include "sctp_senders.hpp"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumaris::webrtc {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

bool isSctpEncoder(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory != nullptr && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") == 0;
}

using PadVisitor = std::function<void(GstPad*)>;

// The visitor runs synchronously on the calling thread, so callers may capture locals by
// reference.
void forEachEncoderInput(GstBin* pipeline, const PadVisitor& visit) {
    GstIterator* elements = gst_bin_iterate_recurse(pipeline);
    gst_iterator_foreach(
        elements,
        [](const GValue* item, gpointer data) {
            auto* element = GST_ELEMENT(g_value_get_object(item));
            if (!isSctpEncoder(element)) return;
            gst_element_foreach_sink_pad(
                element,
                [](GstElement*, GstPad* pad, gpointer visitor) -> gboolean {
                    (*static_cast<const PadVisitor*>(visitor))(pad);
                    return TRUE;
                },
                data);
        },
        const_cast<PadVisitor*>(&visit));
    gst_iterator_free(elements);
}

// One feeding pad, watched until its push in progress, if any, has returned.
struct IdleWatch {
    GstPad* pad;
    gulong probe;
    Flag idle;
};

GstPadProbeReturn markIdle(GstPad*, GstPadProbeInfo*, gpointer data) {
    (*static_cast<Flag*>(data))->store(true);
    return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn closeChannel(GstPad*, GstPadProbeInfo*, gpointer channel) {
    gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(channel));
    return GST_PAD_PROBE_REMOVE;
}

}  // namespace

void awaitSctpSendersIdle(GstBin* pipeline, std::chrono::steady_clock::time_point deadline) {
    std::vector<IdleWatch> watches;
    auto watch = [&watches](GstPad* input) {
        // Returns a reference, released after the wait below; an unlinked input has nothing to
        // wait for.
        GstPad* feeder = gst_pad_get_peer(input);
        if (feeder == nullptr) return;
        auto idle = std::make_shared<std::atomic<bool>>(false);
        // On an idle pad the callback runs right here and the returned id is 0. The probe owns its
        // own copy of the shared flag, so the flag outlives this function if need be.
        const gulong probe = gst_pad_add_probe(feeder, GST_PAD_PROBE_TYPE_IDLE, markIdle, new Flag(idle),
                                               [](gpointer data) { delete static_cast<Flag*>(data); });
        watches.push_back({feeder, probe, std::move(idle)});
    };
    forEachEncoderInput(pipeline, watch);
    for (IdleWatch& each : watches) {
        // The deadline is shared by all pads: if the first takes 150 ms of 200, the rest have 50
        // ms between them.
        while (!each.idle->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Still busy at the deadline: the probe is withdrawn so that it does not fire later.
        if (!each.idle->load() && each.probe != 0) gst_pad_remove_probe(each.pad, each.probe);
        gst_object_unref(each.pad);
    }
}

void closeOnceSctpSenderIdle(GstBin* pipeline, GstWebRTCDataChannel* channel) {
    gint stream = -1;
    g_object_get(channel, "id", &stream, nullptr);
    // The encoder's input is looked up by stream id: channel 3 is fed through "sink_3".
    const std::string input = "sink_" + std::to_string(stream);
    GstPad* feeder = nullptr;
    auto find = [&feeder, &input](GstPad* pad) {
        // Stops at the first match, as each peer lookup takes a reference and only one is
        // released.
        if (feeder == nullptr && input == GST_PAD_NAME(pad)) feeder = gst_pad_get_peer(pad);
    };
    if (pipeline != nullptr && stream >= 0) forEachEncoderInput(pipeline, find);
    // No id yet, no pipeline or no linked input means no push to wait for, so the channel is
    // closed directly.
    if (feeder == nullptr) {
        gst_webrtc_data_channel_close(channel);
        return;
    }
    // The probe holds a reference to the channel until it is removed. The close runs at once if
    // the pad is idle, otherwise on the streaming thread when its push returns.
    gst_pad_add_probe(feeder, GST_PAD_PROBE_TYPE_IDLE, closeChannel, g_object_ref(channel), g_object_unref);
    gst_object_unref(feeder);
}

void releaseBlockedSctpSenders(GstBin* pipeline) {
    auto flush = [](GstPad* input) { gst_pad_send_event(input, gst_event_new_flush_start()); };
    forEachEncoderInput(pipeline, flush);
}

}  // namespace lumaris::webrtc
