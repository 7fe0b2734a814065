#include "recording_session_media.hpp"

namespace lumaris::app::testing {

QCoro::Task<std::expected<void, GameStreamError>> RecordingSessionMedia::open(GameStreamLaunchedStream stream,
                                                                              GameStreamCurrency currency) {
    calls.append(QStringLiteral("open"));
    opened = std::move(stream);
    if (!currency()) co_return std::expected<void, GameStreamError>{};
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

}  // namespace lumaris::app::testing
