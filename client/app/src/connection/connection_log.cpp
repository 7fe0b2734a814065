/*
 * Defines the two Qt logging categories under the quoted names that logging filter rules match.
 */
#include "connection/connection_log.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(connectionServiceLog, "ConnectionService")
Q_LOGGING_CATEGORY(connectionManagerLog, "ConnectionManager")

}  // namespace lumaris::app
