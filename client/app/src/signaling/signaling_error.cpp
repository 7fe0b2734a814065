/*
 * Builds the error values whose text is assembled from parts or fixed.
 */
#include "signaling/signaling_error.hpp"

namespace lumaris::app {

SignalingError SignalingError::argument(const QString& name, const QString& rule, const QString& value) {
    QString text = name + QStringLiteral(": ") + rule;
    // An empty value adds no trailing part: "targetId" with "must not be empty" reads "targetId:
    // must not be empty".
    if (!value.isEmpty()) text += QStringLiteral(": ") + value;
    return invalid(std::move(text));
}

SignalingError SignalingError::notConnected() {
    return {SignalingErrorKind::NotConnected, QStringLiteral("Not connected to signaling server")};
}

}  // namespace lumaris::app
