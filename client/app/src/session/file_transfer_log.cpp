/*
 * Defines the two logging categories that the header only declares.
 */
#include "session/file_transfer_log.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(fileTransferLog, "FileTransferService")
Q_LOGGING_CATEGORY(tcpFileTransferLog, "TcpFileTransfer")

}  // namespace lumaris::app
