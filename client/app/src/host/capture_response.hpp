#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace lumaris::app {

// A number read as an integer by truncation, as both request paths read counts; nothing for a
// value that is not finite or lies beyond 64 bits.
std::optional<std::int64_t> truncatedInteger(double number);

// One viewer of the capture service.
struct ViewerInfo {
    QString id;
    QString name;
    bool connected = false;
    std::int64_t connectedSecs = 0;

    // "id", "name", "connected" and "connected_secs" (truncated); an absent key gives the
    // default. The values' types are checked by the caller.
    static ViewerInfo fromJson(const QJsonObject& json);

    bool operator==(const ViewerInfo&) const = default;
};

// The result of one request of host mode to the capture service or to the native GameStream
// host. A refusal or failure is a record with `success` false and `error`; a success with no
// other field means that nothing was left to do. Every field but `success` may be absent.
struct CaptureResponse {
    bool success = false;
    std::optional<QString> error;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::int64_t> stride;
    std::optional<std::int64_t> dataLength;
    std::optional<bool> connected;
    std::optional<bool> viewerConnected;
    std::optional<QString> connectionCode;
    std::optional<QString> registrationState;
    std::optional<QString> registrationError;
    std::optional<QString> deviceId;
    std::optional<QString> accessToken;
    std::optional<bool> gameStreamRunning;
    std::optional<QString> localIp;
    std::optional<QString> certificateSha256;
    std::optional<std::int64_t> port;
    std::optional<QStringList> addresses;
    std::optional<QStringList> videoCandidates;
    std::optional<QStringList> audioCandidates;
    std::optional<QStringList> controlCandidates;
    std::optional<std::int64_t> registrationGeneration;
    std::optional<QStringList> pairedClients;
    std::optional<QString> launchToken;
    std::optional<QString> hostId;
    std::optional<std::int64_t> expiresAtMs;
    std::optional<std::int64_t> statusCode;
    std::optional<QString> body;
    std::optional<QList<ViewerInfo>> viewers;

    static CaptureResponse failure(QString error) { return {.success = false, .error = std::move(error)}; }
    static CaptureResponse succeeded() { return {.success = true}; }

    bool operator==(const CaptureResponse&) const = default;
};

}  // namespace lumaris::app
