/*
 * Initialises GStreamer and creates a throwaway dtlsdec element, each at most once per process,
 * whichever thread asks first.
 */
#include "gst_runtime.hpp"

#include "gst_ref.hpp"

#include <mutex>

namespace lumaris::webrtc {

void ensureGstreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

void warmUpDtls() {
    ensureGstreamer();
    static std::once_flag once;
    std::call_once(once, [] { gst::makeElement("dtlsdec"); });
}

}  // namespace lumaris::webrtc
