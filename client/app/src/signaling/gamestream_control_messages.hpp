#pragma once

#include <QString>

#include <expected>
#include <utility>
#include <vector>

#include "signaling/signaling_envelope.hpp"
#include "signaling/signaling_error.hpp"

namespace lumaris::app {

// The query of a relayed GameStream setup request, in the order its entries are checked and sent.
using GameStreamControlQuery = std::vector<std::pair<QString, QString>>;

inline constexpr qsizetype kMaxGameStreamControlBodyBytes = 65536;

// The viewer's `GameStreamControlRequest` to a host's client id. Refused before anything is sent:
// an empty target or session id, a request id that is no UUID, a path other than the five setup
// paths, and a query over its limits (16 entries; keys of [A-Za-z0-9_-], at most 64 UTF-8 bytes
// and each once; values of at most 2048 UTF-8 bytes without C0 or C1 control characters; 8192
// bytes of keys and values together), checked entry by entry.
std::expected<SignalingEnvelope, SignalingError> buildGameStreamControlRequestMessage(
    const QString& path, const GameStreamControlQuery& query, const QString& requestId, const QString& sessionId,
    const QString& targetId);

// The host's `GameStreamControlResponse`: an empty target or a request id that is no UUID, a
// status outside 100..599 and a body over 64 KiB of UTF-8 are refused.
std::expected<SignalingEnvelope, SignalingError> buildGameStreamControlResponseMessage(
    const QString& targetId, const QString& body, const QString& requestId, const QString& sessionId, int statusCode);

}  // namespace lumaris::app
