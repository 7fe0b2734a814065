#pragma once

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <expected>

#include "core/clock.hpp"
#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// A host's answer to one setup request, directly or relayed.
struct PinnedNvHttpResponse {
    int statusCode = 0;
    QString body;
};

// The largest reply body taken from a host, as much as a relayed reply may carry.
inline constexpr qsizetype kMaxNvHttpBodyBytes = 65536;

// One GET over a TLS connection of its own, never through a proxy, never redirected, never
// reused ("Connection: close"). The peer's certificate must have the SHA-256 digest `pin`:
// it is checked once the handshake is done and before any byte of the request is written, and a
// mismatch ends the connection there, whatever the platform's trust store thinks of the
// certificate. Sending (the connection included), the response head and the body each get
// `timeout` on `clock`, which must outlive the call.
QCoro::Task<std::expected<PinnedNvHttpResponse, GameStreamError>> pinnedNvHttpGet(Clock& clock, QUrl url, QString pin,
                                                                                  std::chrono::milliseconds timeout);

}  // namespace lumaris::app
