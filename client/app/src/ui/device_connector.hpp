#pragma once

#include <QCoroTask>
#include <QString>

#include <expected>

namespace lumaris::app {

// How the screens start a remote session to one of the account's devices: the connection
// service's direct connect, and the viewer session's reconnect details. Lives on the UI thread.
class DeviceConnector {
public:
    virtual ~DeviceConnector() = default;

    // The new session's id, or the error's text.
    virtual QCoro::Task<std::expected<QString, QString>> directConnectToDevice(QString deviceId, QString pin,
                                                                               QString codec) = 0;
    // What the viewer session of `sessionId` needs to reconnect on its own.
    virtual void setReconnectInfo(const QString& sessionId, const QString& deviceId, const QString& pin,
                                  const QString& hostPlatform) = 0;
};

// Stands in while this build has no connection service: every attempt fails with its reason.
class UnavailableDeviceConnector final : public DeviceConnector {
public:
    QCoro::Task<std::expected<QString, QString>> directConnectToDevice(QString deviceId, QString pin,
                                                                       QString codec) override;
    void setReconnectInfo(const QString&, const QString&, const QString&, const QString&) override {}
};

}  // namespace lumaris::app
