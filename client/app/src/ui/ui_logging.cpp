/*
 * Defines the two logging categories whose quoted names appear in filter rules.
 */
#include "ui/ui_logging.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(mainLog, "Main")
Q_LOGGING_CATEGORY(appRootLog, "LumarisRemoteApp")

}  // namespace lumaris::app
