#pragma once

#include <QStringList>

#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "gamestream/gamestream_session_media.hpp"

namespace lumaris::app::testing {

// Media parts that carry nothing: they record what the session asks of them, in order, and open
// as told. Once opened they count as receiving, and the terminate message counts as acknowledged.
class RecordingSessionMedia final : public GameStreamSessionMedia {
public:
    bool isReceiving() const override { return receiving; }
    QCoro::Task<std::expected<void, GameStreamError>> open(GameStreamLaunchedStream stream,
                                                           GameStreamCurrency currency) override;
    void startStreaming(GameStreamCurrency currency) override;
    void dropDecoderConfiguration() override { calls.append(QStringLiteral("dropDecoderConfiguration")); }
    QCoro::Task<bool> terminate(std::chrono::milliseconds limit) override;
    void terminateOnce() override { calls.append(QStringLiteral("terminateOnce")); }
    QCoro::Task<> close() override;
    void resetTracking() override { calls.append(QStringLiteral("resetTracking")); }
    std::expected<bool, GameStreamError> sendInput(GsInputType, const GsInputFields&) override;
    QCoro::Task<bool> releaseInput(GsHeldInput held) override;
    QCoro::Task<std::optional<GameStreamIdrDispatch>> requestIdr(QString reason) override;
    void setControlLivenessListener(std::function<void()> listener) override { liveness = std::move(listener); }

    QStringList calls;
    std::optional<GameStreamLaunchedStream> opened;
    // The next open fails with this.
    std::optional<GameStreamError> openFailure;
    bool receiving = false;
    std::optional<std::chrono::milliseconds> terminateLimit;
    // What startStreaming was handed.
    GameStreamCurrency streamingCurrency;
    std::function<void()> liveness;
};

}  // namespace lumaris::app::testing
