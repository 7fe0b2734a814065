/*
 * Defines the two logging categories that host code logs through.
 */
#include "host/host_service_log.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(hostServiceLog, "HostService")
Q_LOGGING_CATEGORY(hostClipboardLog, "HostClipboard")

}  // namespace lumaris::app
