#pragma once

#include <QSet>
#include <QString>

#include <cstdint>

#include "host/capture_response.hpp"
#include "host/gamestream_host_endpoint.hpp"

namespace lumaris::app {

// What host mode accepts of and sends to the native GameStream host. Pure functions.

// A viewer or host identity: 1 to 128 of A-Z, a-z, 0-9, ".", "_", ":" and "-".
bool isValidHostIdentity(const QString& identity);
// Not empty, at most 128 bytes of UTF-8, no control character.
bool isValidServerName(const QString& name);
// Dotted-decimal IPv4 that is not the broadcast, unspecified, loopback or a multicast address.
bool isValidEndpointIpv4(const QString& text);
// A valid IPv4 address, ":" and a port from 1 to 65535.
bool isValidEndpointSocketAddress(const QString& text);
// An IPv4 address alone, or with a port.
bool isValidEndpointAddress(const QString& text);

// A running host's endpoint: port 47989, a SHA-256 certificate digest, 1 to 4 addresses and
// 1 to 4 video candidates with as many audio and control candidates.
bool isValidStartResponse(const CaptureResponse& response);
// At most 16 entries of keys [A-Za-z0-9_-] up to 64 bytes and values up to 2048 bytes without
// control characters, 8192 bytes of keys and values in all.
bool isValidControlQuery(const ControlQuery& query);
// A successful grant for `hostId`: a 43-character URL-safe launch token expiring within the next
// 60 s after `nowMs`.
bool isValidAuthorizationResponse(const CaptureResponse& response, const QString& hostId, std::int64_t nowMs);
// A successful list of at most 16 distinct, valid identities, each of them in `authorized`.
bool isValidSessionSnapshot(const CaptureResponse& response, const QSet<QString>& authorized);
// A relayed NVHTTP answer: a status from 100 to 599 and a body of at most 65536 bytes of UTF-8.
bool isValidControlResponse(const CaptureResponse& response);

}  // namespace lumaris::app
