#pragma once

#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <memory>

#include "host/gamestream_host_controller.hpp"
#include "host/host_lifecycle.hpp"
#include "host/host_monitor_selection.hpp"
#include "host/host_viewer_records.hpp"
#include "signaling/signaling_service.hpp"

namespace lumaris::app {

class HostViewerService;

struct HostGameStreamControlRelayParts {
    SignalingService& signaling;
    std::shared_ptr<GameStreamHostController> gameStream;
    HostMonitorSelection& monitors;
    // Where what the viewers' requests lead to is logged.
    HostViewerRecords& records;
};

// Answers the NVHTTP requests that a GameStream viewer sends through signaling: "/monitors" from
// host mode's own monitor selection, every other path from the native host. Only the current
// session of an admitted GameStream viewer is answered, and an answer that completes after the
// viewer, its session or the hosting lifecycle changed is dropped. Keeps no state of its own; what
// the requests lead to is logged through the records.
// UI thread; the parts must outlive it, and it must outlive its requests.
class HostGameStreamControlRelay {
public:
    explicit HostGameStreamControlRelay(HostGameStreamControlRelayParts parts);

    // The registry and the lifecycle, once they exist; before any request arrives.
    void attach(const HostViewerService& registry, const HostLifecycle& lifecycle);

    // One "GameStreamControlRequest" payload, received under the lifecycle `generation`.
    QCoro::Task<> handleRequest(QJsonObject payload, std::int64_t generation);
    // The "/monitors" body for the viewer, after the selection its query asks for.
    QCoro::Task<QString> answerMonitors(QString viewerId, ControlQuery query);

private:
    bool isCurrent(const QString& viewerId, const QString& sessionId, std::int64_t generation) const;
    QCoro::Task<> relay(QString viewerId, QString sessionId, QString requestId, QString path, ControlQuery query,
                        std::int64_t generation);

    SignalingService& signaling_;
    const std::shared_ptr<GameStreamHostController> gameStream_;
    HostMonitorSelection& monitors_;
    HostViewerRecords& records_;
    const HostViewerService* registry_ = nullptr;
    const HostLifecycle* lifecycle_ = nullptr;
};

}  // namespace lumaris::app
