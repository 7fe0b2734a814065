/*
 * Stands in for a session's media parts by logging calls in one ordered list and answering at
 * once, with no input or output. The receiving flag ties the methods together: a successful open
 * sets it, close clears it, and terminate, sendInput and releaseInput return it.
 */
#include "recording_session_media.hpp"

namespace lumaris::app::testing {

QCoro::Task<std::expected<void, GameStreamError>> RecordingSessionMedia::open(GameStreamLaunchedStream stream,
                                                                              GameStreamCurrency currency) {
    calls.append(QStringLiteral("open"));
    opened = std::move(stream);
    // A caller that is no longer current gets success, but receiving stays unset and a planned
    // failure is kept for the next open.
    if (!currency()) co_return std::expected<void, GameStreamError>{};
    // Taking the failure out makes it strike once; the open after it succeeds.
    if (auto failure = std::exchange(openFailure, std::nullopt)) co_return std::unexpected(*failure);
    receiving = true;
    co_return std::expected<void, GameStreamError>{};
}

void RecordingSessionMedia::startStreaming(GameStreamCurrency currency) {
    calls.append(QStringLiteral("startStreaming"));
    streamingCurrency = std::move(currency);
}

QCoro::Task<bool> RecordingSessionMedia::terminate(std::chrono::milliseconds limit) {
    calls.append(QStringLiteral("terminate"));
    terminateLimit = limit;
    co_return receiving;
}

QCoro::Task<> RecordingSessionMedia::close() {
    calls.append(QStringLiteral("close"));
    receiving = false;
    co_return;
}

std::expected<bool, GameStreamError> RecordingSessionMedia::sendInput(GsInputType, const GsInputFields&) {
    calls.append(QStringLiteral("sendInput"));
    return receiving;
}

QCoro::Task<bool> RecordingSessionMedia::releaseInput(GsHeldInput) {
    calls.append(QStringLiteral("releaseInput"));
    co_return receiving;
}

QCoro::Task<std::optional<GameStreamIdrDispatch>> RecordingSessionMedia::requestIdr(QString) {
    calls.append(QStringLiteral("requestIdr"));
    co_return std::nullopt;
}

}  // namespace lumaris::app::testing
