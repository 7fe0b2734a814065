#pragma once

#include <QList>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>

namespace lumaris::app {

// What the clipboard companion adds beside a GameStream session, which carries video, audio and
// input itself.
enum class GameStreamCompanionFeature { Cursor, MonitorControl, Clipboard };

// Requests made without an open companion channel before the viewer stops asking.
inline constexpr int kGameStreamCompanionMaxAttempts = 6;
// From the request (or the host's offer) until the companion channel must be open.
inline constexpr std::chrono::seconds kGameStreamCompanionOfferTimeout{12};

QList<GameStreamCompanionFeature> gameStreamCompanionFeatures(bool clipboardSync);

// The wait before the next request, by the number of requests made so far.
std::chrono::milliseconds gameStreamCompanionRetryDelay(int attempts);

// Records the new attempt count before the request goes out, so that a request that fails on
// its way still counts.
std::expected<void, QString> executeGameStreamCompanionAttempt(
    int attempts, const std::function<void(int count)>& record,
    const std::function<std::expected<void, QString>()>& send);

}  // namespace lumaris::app
