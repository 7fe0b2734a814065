#pragma once

// Owners for the GLib and GStreamer objects this component holds. Internal: only the
// translation units that talk to GStreamer include it.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>

namespace lumaris::webrtc::gst {

struct ObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct CapsUnref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct StructureFree {
    void operator()(GstStructure* structure) const { gst_structure_free(structure); }
};
struct SdpMessageFree {
    void operator()(GstSDPMessage* message) const { gst_sdp_message_free(message); }
};
struct SessionDescriptionFree {
    void operator()(GstWebRTCSessionDescription* description) const {
        gst_webrtc_session_description_free(description);
    }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct StringFree {
    void operator()(gchar* text) const { g_free(text); }
};
struct BufferUnref {
    void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
struct SampleUnref {
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};

template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;
using CapsRef = std::unique_ptr<GstCaps, CapsUnref>;
using StructureRef = std::unique_ptr<GstStructure, StructureFree>;
using SdpMessageRef = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using SessionDescriptionRef = std::unique_ptr<GstWebRTCSessionDescription, SessionDescriptionFree>;
using ErrorRef = std::unique_ptr<GError, ErrorFree>;
using StringRef = std::unique_ptr<gchar, StringFree>;
using BufferRef = std::unique_ptr<GstBuffer, BufferUnref>;
using SampleRef = std::unique_ptr<GstSample, SampleUnref>;

// Takes a new reference (sinking a floating one) so the holder owns it whatever a bin does.
template <typename T>
Ref<T> retain(T* object) {
    return Ref<T>(object != nullptr ? static_cast<T*>(gst_object_ref_sink(object)) : nullptr);
}

// Adopts a reference the caller already owns (a "transfer full" return value).
template <typename T>
Ref<T> adopt(T* object) {
    return Ref<T>(object);
}

inline Ref<GstElement> makeElement(const char* factory, const char* name = nullptr) {
    return retain(gst_element_factory_make(factory, name));
}

inline std::string toString(const gchar* text) {
    return text != nullptr ? std::string(text) : std::string();
}

inline std::string takeString(gchar* text) {
    StringRef owned(text);
    return toString(owned.get());
}

}  // namespace lumaris::webrtc::gst
