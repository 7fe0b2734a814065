/*
 * Walks the pipeline, nested bins included, and sends a flush start into each sink pad of each
 * SCTP encoder, recognised by its factory name.
 */
#include "sctp_sender_release.hpp"

#include <cstring>

namespace lumaris::webrtc {
namespace {

bool isSctpEncoder(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory != nullptr && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") == 0;
}

gboolean flushSinkPad(GstElement*, GstPad* pad, gpointer) {
    // The pad takes ownership of the event, so each needs its own. TRUE lets the iteration go on
    // to the next pad.
    gst_pad_send_event(pad, gst_event_new_flush_start());
    return TRUE;
}

}  // namespace

void releaseBlockedSctpSenders(GstBin* pipeline) {
    GstIterator* elements = gst_bin_iterate_recurse(pipeline);
    gst_iterator_foreach(
        elements,
        [](const GValue* item, gpointer) {
            auto* element = GST_ELEMENT(g_value_get_object(item));
            if (isSctpEncoder(element)) gst_element_foreach_sink_pad(element, flushSinkPad, nullptr);
        },
        nullptr);
    gst_iterator_free(elements);
}

}  // namespace lumaris::webrtc
