/*
 * Builds the errors whose text or kind has to be worked out.
 */
#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

GameStreamError GameStreamError::argument(const QString& name, const QString& rule, const QString& value) {
    QString text = name + QStringLiteral(": ") + rule;
    if (!value.isEmpty()) text += QStringLiteral(": ") + value;
    return {GameStreamErrorKind::Argument, std::move(text)};
}

GameStreamError GameStreamError::relay(const SignalingError& error) {
    // A relay timeout counts as Timeout like a direct one; every other signaling kind becomes
    // Relay.
    const bool timedOut = error.kind == SignalingErrorKind::Timeout;
    return {timedOut ? GameStreamErrorKind::Timeout : GameStreamErrorKind::Relay, error.message};
}

}  // namespace lumaris::app
