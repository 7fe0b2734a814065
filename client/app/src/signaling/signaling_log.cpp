/*
 * Defines the signaling log category and a helper that prefixes lines before handing them to
 * printToConsole.
 */
#include "signaling/signaling_log.hpp"

#include "core/log_service.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(signalingServiceLog, "SignalingService")

void printSignalingLine(const QString& line) {
    printToConsole(QStringLiteral("[SignalingService] ") + line);
}

}  // namespace lumaris::app
