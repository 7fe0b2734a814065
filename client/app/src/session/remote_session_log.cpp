/*
 * Defines the session's logging category and the prefixed console output declared in its header.
 */
#include "session/remote_session_log.hpp"

#include "core/log_service.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(remoteSessionLog, "RemoteSession")

void printRemoteSessionLine(const QString& line) {
    printToConsole(QStringLiteral("[RemoteSession] ") + line);
}

}  // namespace lumaris::app
