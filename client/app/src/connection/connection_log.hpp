#pragma once

#include <QLoggingCategory>

namespace lumaris::app {

// The named loggers of direct connect with route selection, and of the connection manager.
Q_DECLARE_LOGGING_CATEGORY(connectionServiceLog)
Q_DECLARE_LOGGING_CATEGORY(connectionManagerLog)

}  // namespace lumaris::app
