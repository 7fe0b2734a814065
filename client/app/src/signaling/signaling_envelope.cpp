/*
 * Serialises an outgoing envelope as one compact JSON text.
 */
#include "signaling/signaling_envelope.hpp"

namespace lumaris::app {

QString SignalingEnvelope::toJson() const {
    const nlohmann::ordered_json envelope{{"type", type.toStdString()}, {"payload", payload}};
    // With the replace handler, invalid UTF-8 becomes U+FFFD instead of making dump throw.
    return QString::fromStdString(envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace lumaris::app
