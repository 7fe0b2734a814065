#pragma once

#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/method_channel.hpp"
#include "host/capture_response.hpp"
#include "host/gamestream_host_readiness.hpp"

namespace lumaris::app {

// The query of one relayed NVHTTP request, in the order it is sent.
using ControlQuery = std::vector<std::pair<QString, QString>>;

// An answer of the host channel as a result record: a map with a boolean "success" filled
// field by field (a value of another type leaves its field empty), anything else malformed,
// a failed call its failure text.
CaptureResponse decodeHostResponse(std::string_view method, const engine::MethodResult& result);
// A probe answer; a failed call gives a readiness with every flag false and the failure text.
MacOSGameStreamHostReadiness decodeReadiness(const engine::MethodResult& result);

// The native GameStream host as the program relays it on "lumaris_remote/gamestream_host". Each
// command carries "abi_version" 2 and its own keys; answers take as long as the host does. A
// cheap handle; calls may outlive it. UI thread.
class MethodChannelMacOSGameStreamHostEndpoint {
public:
    static constexpr const char* kChannelName = "lumaris_remote/gamestream_host";

    explicit MethodChannelMacOSGameStreamHostEndpoint(engine::BinaryMessenger messenger);

    QCoro::Task<MacOSGameStreamHostReadiness> probe() const;
    QCoro::Task<CaptureResponse> start(const QString& serverName) const;
    QCoro::Task<CaptureResponse> snapshot() const;
    QCoro::Task<CaptureResponse> sessionSnapshot() const;
    // Calls `onAnswer` with the answer; when the channel goes first, `onAnswer` is dropped
    // unanswered, so nothing is left waiting for it.
    void stop(std::function<void(CaptureResponse)> onAnswer) const;
    QCoro::Task<CaptureResponse> authorize(const QString& viewerId, const QString& hostId, bool captureCursor) const;
    QCoro::Task<CaptureResponse> revoke(const QString& viewerId) const;
    QCoro::Task<CaptureResponse> control(const QString& viewerId, const QString& path, const ControlQuery& query) const;
    QCoro::Task<CaptureResponse> setDisplay(const QString& viewerId, std::int64_t displayId,
                                            const std::optional<QString>& launchToken) const;

private:
    QCoro::Task<CaptureResponse> invokeResponse(std::string method, engine::ValueMap arguments = {}) const;

    engine::MethodChannel channel_;
};

}  // namespace lumaris::app
