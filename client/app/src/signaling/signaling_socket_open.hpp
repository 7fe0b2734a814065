#pragma once

#include <QNetworkRequest>
#include <QString>

#include <expected>
#include <memory>
#include <optional>

#include "core/async_result.hpp"

class QWebSocket;

namespace lumaris::app {

// Why a signaling socket could not be opened. `upgradeStatus` is the HTTP status with which the
// service refused the WebSocket upgrade, when it answered one.
struct SocketOpenFailure {
    QString error;
    std::optional<int> upgradeStatus;
};

using SocketOpenOutcome = std::expected<void, SocketOpenFailure>;
using SocketOpening = std::shared_ptr<AsyncResult<SocketOpenOutcome>>;

// Starts opening `socket` and settles the outcome when it is ready or has failed. The owner may
// settle it first to give the opening up.
SocketOpening openSignalingSocket(QWebSocket& socket, const QNetworkRequest& request);

// The HTTP status of a refused upgrade in a QWebSocket error text. Qt 6.4 reports that status only
// in the text of the handshake failure, so the text is read in that one form and no other: a
// number elsewhere in an error (a port, an address) is never taken for a status.
std::optional<int> failedUpgradeStatus(const QString& socketError);

}  // namespace lumaris::app
