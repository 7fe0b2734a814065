#pragma once

#include <QLoggingCategory>

namespace lumaris::app {

// The named loggers of the viewer's file transfer and of its same-LAN path.
Q_DECLARE_LOGGING_CATEGORY(fileTransferLog)
Q_DECLARE_LOGGING_CATEGORY(tcpFileTransferLog)

}  // namespace lumaris::app
