/*
 * Defines the logging category, whose name is what filter rules match.
 */
#include "gamestream/gamestream_log.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(gameStreamSessionLog, "GameStreamSession")

}  // namespace lumaris::app
