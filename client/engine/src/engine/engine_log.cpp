/*
 * Defines the logging category that the event channel's warnings go to.
 */
#include "engine/engine_log.hpp"

Q_LOGGING_CATEGORY(engineLog, "LumarisEngine")
