/*
 * Converts between the viewer sessions' types and those of the connection manager and connection
 * service. Flags and options are copied field by field, so a field added to one side has to be
 * added here to reach the other. Results are narrowed on the way back to what the sessions'
 * interfaces carry.
 */
#include "ui/viewer_session_links.hpp"

namespace lumaris::app {

bool ManagerForViewerSessions::beginGameStreamSignalingRecovery(const QString& hostId, const QString& sessionId,
                                                                GameStreamSignalingRecoveryFlags flags) {
    return manager_.beginGameStreamSignalingRecovery(hostId, sessionId,
                                                     {.reconnectAfterTerminal = flags.reconnectAfterTerminal,
                                                      .serverManagedGrace = flags.serverManagedGrace,
                                                      .terminal = flags.terminal});
}

QCoro::Task<std::optional<HostMonitorInfo>> ManagerForViewerSessions::gameStreamMonitorControl(
    std::optional<int> monitor, std::optional<GameStreamMonitorControlAuthority> authority) {
    const auto result = co_await manager_.gameStreamMonitorControl(monitor, std::move(authority));
    // The reason for the failure is dropped; the session learns just that no monitor information
    // came back.
    if (!result) co_return std::nullopt;
    co_return HostMonitorInfo{.count = static_cast<int>(result->count), .index = static_cast<int>(result->index)};
}

QCoro::Task<std::expected<QString, DirectConnectFailure>> DirectConnectForViewerSessions::directConnectToDevice(
    QString deviceId, QString pin, QString codec, ReconnectDirectConnectOptions options) {
    // The callbacks are moved out of `options`, so they must not be read from it after this; the
    // reuse flag and the timeout are plain copies.
    DirectConnectOptions direct{.attemptInvalidated = std::move(options.attemptInvalidated),
                                .attemptIsCurrent = std::move(options.attemptIsCurrent),
                                .onAuthorizationAccepted = std::move(options.onAuthorizationAccepted),
                                .onHostResolved = std::move(options.onHostResolved),
                                .reuseExistingWebRtcSession = options.reuseExistingWebRtcSession,
                                .timeout = options.timeout};
    // An empty PIN becomes an absent credential, as opposed to a credential with no characters.
    const std::optional<QString> credential = pin.isEmpty() ? std::nullopt : std::optional(pin);
    auto connected = co_await connections_.directConnectToDevice(deviceId, credential, codec, std::move(direct));
    if (connected) co_return *connected;
    // Timeout is the one error kind that stays distinguishable. Another kind arrives as its
    // message with timedOut false.
    co_return std::unexpected(DirectConnectFailure{.message = connected.error().message,
                                                   .timedOut = connected.error().kind == ConnectionErrorKind::Timeout});
}

}  // namespace lumaris::app
