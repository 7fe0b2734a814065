/*
 * Defines the logging category under which the engine's messages are filtered.
 */
#include "webrtc_log.hpp"

namespace lumaris::webrtc {

Q_LOGGING_CATEGORY(lcWebRtc, "lumaris.webrtc")

}  // namespace lumaris::webrtc
