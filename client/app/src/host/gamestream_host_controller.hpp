#pragma once

#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "engine/binary_messenger.hpp"
#include "host/capture_response.hpp"
#include "host/gamestream_host_endpoint.hpp"

namespace lumaris::app {

// How host mode drives the native GameStream host. Every operation completes with a result
// record and never throws: a refusal is a record with `success` false and the reason. `start`
// comes first; the viewer operations and snapshots act only on a running host; `stop` may come
// at any time. UI thread.
class GameStreamHostController {
public:
    virtual ~GameStreamHostController() = default;

    // The validated endpoint of a running host.
    virtual QCoro::Task<CaptureResponse> start(QString serverName) = 0;
    // {success true} when nothing ran.
    virtual QCoro::Task<CaptureResponse> stop() = 0;
    // The validated current endpoint.
    virtual QCoro::Task<CaptureResponse> registrationSnapshot() = 0;
    // The viewers the host holds an admission or a session for.
    virtual QCoro::Task<CaptureResponse> sessionSnapshot() = 0;
    // A launch token for the viewer, with its expiry and the host id.
    virtual QCoro::Task<CaptureResponse> authorize(QString viewerId, bool captureCursor, QString hostId) = 0;
    virtual QCoro::Task<CaptureResponse> revoke(QString viewerId) = 0;
    // One relayed NVHTTP request: its status and body.
    virtual QCoro::Task<CaptureResponse> control(QString viewerId, QString path, ControlQuery query) = 0;
    // The size of the display now captured for the viewer.
    virtual QCoro::Task<CaptureResponse> setDisplay(QString viewerId, std::int64_t displayId,
                                                    std::optional<QString> launchToken) = 0;
};

// The controller of this platform's native host, over App's side of the engine's messenger.
// `clock` must outlive it.
std::shared_ptr<GameStreamHostController> gameStreamHostControllerForOperatingSystem(engine::BinaryMessenger messenger,
                                                                                     Clock& clock);

}  // namespace lumaris::app
