#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/app_settings.hpp"
#include "core/async_quiescence_tracker.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "core/webrtc_connection_quality_plan.hpp"
#include "core/webrtc_quality_commit_gate.hpp"
#include "data_channel.hpp"
#include "session/webrtc_quality_adaptation.hpp"

namespace lumaris::app {

// What the quality negotiation needs of its viewer session.
struct WebRtcQualityContext {
    Clock& clock;
    // Every request is registered here, so that the session's teardown can wait for it.
    AsyncQuiescenceTracker& tracker;
    std::function<bool()> sessionWorkBlocked;
    // The session's current reliable input channel, if any.
    std::function<std::shared_ptr<webrtc::DataChannel>()> inputChannel;
};

enum class WebRtcQualityWireResult { Accepted, Rejected, Indeterminate };

// Asks the host for a stream quality over the reliable input channel and waits for its answer:
// one request at a time from the statistics' adaptation, only the latest request of the current
// channel takes effect, and a rejected request falls back once to a compatible baseline. Keeps the
// preset the host last confirmed. Lives on the UI loop inside its session, which outlives it.
class WebRtcQualityController {
public:
    static constexpr std::chrono::seconds kAcknowledgementLimit{5};
    static constexpr int kInitialPreset = 4;
    static constexpr std::int64_t kBaselineBitrate = 10000;
    static constexpr std::int64_t kBaselineFps = 30;

    struct Negotiation {
        // The session's input channel and quality generation when not given.
        std::shared_ptr<webrtc::DataChannel> channel;
        std::optional<std::int64_t> qualityGeneration;
        std::optional<int> presetIndex;
        std::optional<int> width;
    };

    explicit WebRtcQualityController(WebRtcQualityContext context);
    ~WebRtcQualityController();
    WebRtcQualityController(const WebRtcQualityController&) = delete;
    WebRtcQualityController& operator=(const WebRtcQualityController&) = delete;

    // A new input channel opened: its quality generation.
    std::int64_t openTransport();
    // The transport was cleaned up: nothing of it commits any more and every pending request
    // answers false.
    void retireTransport();
    // The host's `quality_result`; unknown ids are ignored.
    void completeRequest(const QString& requestId, bool ok, const std::optional<QString>& reason);

    // Statistics collection (re)starts.
    void resetSamples() { adaptation_.reset(); }
    // One statistics sample; may start a request one preset down or up. Ignored while adaptive
    // quality is off.
    void observeSample(double lossPercent, double jitterMs, std::int64_t roundTripMs);
    bool adaptive() const { return adaptive_; }
    void setAdaptive(bool adaptive) { adaptive_ = adaptive; }

    // False for an index outside the ladder or while an adaptive request is pending.
    QCoro::Task<bool> applyPreset(int index);
    // True once the host confirmed the quality for the current channel.
    QCoro::Task<bool> negotiate(std::int64_t bitrate, std::int64_t fps, int height, Negotiation negotiation);
    // Asks for the saved quality, or the fresh adaptive baseline, on a newly opened input channel.
    QCoro::Task<> restoreForConnection(std::int64_t qualityGeneration, std::shared_ptr<webrtc::DataChannel> channel,
                                       AppSettings settings);

    int currentPreset() const { return currentPreset_; }
    std::optional<std::int64_t> transportGeneration() const { return transportGeneration_; }
    bool adaptiveRequestPending() const { return adaptiveRequest_.has_value(); }
    std::size_t pendingRequests() const { return pending_.size(); }

private:
    using Lifetime = std::weak_ptr<void>;
    using Acknowledgement = AsyncResult<bool>;

    bool isCurrentTransport(std::int64_t generation, const std::shared_ptr<webrtc::DataChannel>& channel) const;
    bool ticketIsCurrent(const WebRtcQualityOperation& ticket) const;
    void abandonIndeterminate(std::int64_t generation, const std::shared_ptr<webrtc::DataChannel>& channel,
                              const char* warning);
    QCoro::Task<WebRtcQualityWireResult> sendWire(WebRtcViewerQualityTarget target,
                                                  std::shared_ptr<webrtc::DataChannel> channel,
                                                  std::int64_t generation);
    QCoro::Task<bool> recoverWithBaseline(std::shared_ptr<webrtc::DataChannel> channel, std::int64_t generation);
    void commit(const WebRtcViewerQualityTarget& target, std::optional<int> presetIndex);
    std::shared_ptr<Acknowledgement> takePending(const QString& requestId);
    QCoro::Task<> stepTo(int index, bool down);

    WebRtcQualityContext context_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    WebRtcQualityCommitGate gate_;
    std::optional<std::int64_t> transportGeneration_;
    std::map<QString, std::shared_ptr<Acknowledgement>> pending_;
    qint64 requestCounter_ = 0;
    WebRtcQualityAdaptation adaptation_;
    bool adaptive_ = true;
    int currentPreset_ = kInitialPreset;
    std::optional<qint64> adaptiveRequest_;
    qint64 adaptiveRequestCounter_ = 0;
};

}  // namespace lumaris::app
