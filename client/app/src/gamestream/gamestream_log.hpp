#pragma once

#include <QLoggingCategory>

namespace lumaris::app {

// The named logger of the GameStream client session.
Q_DECLARE_LOGGING_CATEGORY(gameStreamSessionLog)

}  // namespace lumaris::app
