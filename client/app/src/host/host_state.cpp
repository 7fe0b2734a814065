/*
 * Gives the log text for a host mode; whatever is not Service reads as local.
 */
#include "host/host_state.hpp"

namespace lumaris::app {

QString hostModeName(HostMode mode) {
    return mode == HostMode::Service ? QStringLiteral("HostMode.service") : QStringLiteral("HostMode.local");
}

}  // namespace lumaris::app
