/*
 * Answers each connect attempt with a fixed error text instead of a session id, so callers take
 * their failure path.
 */
#include "ui/device_connector.hpp"

namespace lumaris::app {

QCoro::Task<std::expected<QString, QString>> UnavailableDeviceConnector::directConnectToDevice(QString, QString,
                                                                                               QString) {
    co_return std::unexpected(QStringLiteral("Remote sessions are not available in this build"));
}

}  // namespace lumaris::app
