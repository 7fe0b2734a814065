#pragma once

#include <QSet>

#include <chrono>
#include <functional>

#include "core/async_result.hpp"
#include "host/gamestream_host_controller.hpp"

namespace lumaris::app {

// The native GameStream host of liblumaris_native, reached through the program. It checks every
// answer before host mode may use it and keeps its own view of whether a host it started is
// live; an answer that contradicts that view while live fails closed: the host stops being live,
// every authorization is forgotten and one native stop is sent. Start, stop and the native
// clean-up are single-flight, and every answer that arrives after the host changed is void.
// Operations keep the controller alive until they end; the native clean-up, which may outlive
// every waiter, does not. UI thread.
class MacOSGameStreamHostController final : public GameStreamHostController,
                                            public std::enable_shared_from_this<MacOSGameStreamHostController> {
public:
    // The limit on snapshots, revokes and on waiting for a native clean-up at retirement.
    static constexpr std::chrono::milliseconds kAnswerLimit{2000};

    static std::shared_ptr<MacOSGameStreamHostController> create(MethodChannelMacOSGameStreamHostEndpoint endpoint,
                                                                 Clock& clock);

    QCoro::Task<CaptureResponse> start(QString serverName) override;
    QCoro::Task<CaptureResponse> stop() override;
    QCoro::Task<CaptureResponse> registrationSnapshot() override;
    QCoro::Task<CaptureResponse> sessionSnapshot() override;
    QCoro::Task<CaptureResponse> authorize(QString viewerId, bool captureCursor, QString hostId) override;
    QCoro::Task<CaptureResponse> revoke(QString viewerId) override;
    QCoro::Task<CaptureResponse> control(QString viewerId, QString path, ControlQuery query) override;
    QCoro::Task<CaptureResponse> setDisplay(QString viewerId, std::int64_t displayId,
                                            std::optional<QString> launchToken) override;

private:
    using Flight = AsyncResult<CaptureResponse>;
    using FlightSlot = std::shared_ptr<Flight> MacOSGameStreamHostController::*;
    using Request = std::function<QCoro::Task<CaptureResponse>()>;

    MacOSGameStreamHostController(MethodChannelMacOSGameStreamHostEndpoint endpoint, Clock& clock)
        : endpoint_(std::move(endpoint)), clock_(clock) {}

    // The operation running in `slot`, or `operation` started there.
    std::shared_ptr<Flight> singleFlight(FlightSlot slot, Request operation);
    static QCoro::Task<> fly(std::shared_ptr<MacOSGameStreamHostController> self, FlightSlot slot,
                             std::shared_ptr<Flight> flight, Request operation);

    QCoro::Task<CaptureResponse> performStart(QString serverName);
    QCoro::Task<CaptureResponse> sendStart(QString serverName);
    QCoro::Task<CaptureResponse> failedStart(QString message);
    QCoro::Task<CaptureResponse> performStop();
    QCoro::Task<CaptureResponse> retireNativeEndpoint();
    void invalidateNativeEndpoint();
    std::shared_ptr<Flight> ensureNativeCleanup();
    CaptureResponse failClosedAfterNativeLoss(QString message);
    QCoro::Task<CaptureResponse> compensatingRevoke(QString viewerId, bool changed, CaptureResponse answer);

    // The answer of `request`, or nothing when kAnswerLimit passed first.
    QCoro::Task<std::optional<CaptureResponse>> withinLimit(Request request);
    bool changedSince(std::uint64_t generation) const { return !live_ || generation != generation_; }
    std::int64_t nowMs() const { return clock_.now().toMSecsSinceEpoch(); }

    const MethodChannelMacOSGameStreamHostEndpoint endpoint_;
    Clock& clock_;
    bool live_ = false;
    bool nativeMayExist_ = false;
    std::uint64_t generation_ = 0;
    std::optional<CaptureResponse> currentEndpoint_;
    QSet<QString> authorizedViewerIds_;
    std::shared_ptr<Flight> startInFlight_;
    std::shared_ptr<Flight> stopInFlight_;
    std::shared_ptr<Flight> nativeCleanup_;
};

}  // namespace lumaris::app
