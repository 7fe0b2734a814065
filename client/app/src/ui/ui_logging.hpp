#pragma once

#include <QLoggingCategory>

namespace lumaris::app {

// The named loggers of start-up and window handling ("Main") and of the application root.
Q_DECLARE_LOGGING_CATEGORY(mainLog)
Q_DECLARE_LOGGING_CATEGORY(appRootLog)

}  // namespace lumaris::app
