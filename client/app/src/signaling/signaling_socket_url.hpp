#pragma once

#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace lumaris::app {

// The service's base URL with its scheme turned into the WebSocket one ("https://" -> "wss://",
// "http://" -> "ws://"; anything else unchanged), as logged: "<converted URL>/ws".
QString signalingSocketDisplayUrl(const QString& serverUrl);

// The signaling socket's address: "<converted URL>/ws", with "?token=<percent-encoded token>" when
// a token is given and the address may carry it (wss, or ws to a loopback host); nothing when a
// token is given but the address may not carry it.
std::optional<QUrl> signalingSocketUrl(const QString& serverUrl, const std::optional<QString>& accessToken);

// The server URL begins "https://" or "wss://".
bool isTlsProtectedSignalingUrl(const QString& serverUrl);

// Seconds before reconnect attempt `attempt` (counted from 0): 1, 2, 4, 8, 16, then 30.
std::chrono::seconds signalingReconnectDelay(int attempt);

}  // namespace lumaris::app
