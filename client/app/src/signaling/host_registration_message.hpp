#pragma once

#include <QString>
#include <QStringList>

#include <expected>
#include <functional>
#include <optional>

#include "signaling/signaling_envelope.hpp"

namespace lumaris::app {

// The only NVHTTP port a host may publish.
inline constexpr int kGameStreamHttpPort = 47989;

// The GameStream endpoint that host mode hands to a host registration: addresses and UDP
// candidate endpoints as host mode forms them ("<ipv4>" and "<ipv4>:<port>").
struct GameStreamEndpointAdvert {
    bool enabled = false;
    QStringList addresses;
    std::optional<int> port;
    std::optional<QString> certificateSha256;
    std::optional<QStringList> videoCandidates;
    std::optional<QStringList> audioCandidates;
    std::optional<QStringList> controlCandidates;
};

// The installation's identity keys of a `RegisterHost`: `device_id`, `registration_claim_id` and,
// only while the stored id is the service's canonical one, `persistent_device_id`.
nlohmann::ordered_json hostRegistrationIdentityPayload(const QString& deviceId, bool deviceIdIsServerCanonical,
                                                       const QString& registrationClaimId);

SignalingEnvelope buildRegisterViewerMessage(const QString& instanceId, const QString& deviceName,
                                             const QString& deviceId);

// Every IPv4 address of the host's interfaces, loopback and link-local ones left out, in
// interface order, without duplicates.
QStringList hostLanIpv4Addresses();

// The first 4 of those; or why they could not be listed.
using LanAddressSource = std::function<std::expected<QStringList, QString>()>;
std::expected<QStringList, QString> gatherGameStreamLanAddresses();

struct HostRegistration {
    QString instanceId;
    QString deviceName;
    QString deviceId;
    bool deviceIdIsServerCanonical = false;
    QString registrationClaimId;
    GameStreamEndpointAdvert endpoint;
    // The signaling connection is TLS-protected; an endpoint is published only then.
    bool tlsProtected = false;
};

// The first `RegisterHost` of a registration. The endpoint is published when enabled over TLS
// with port 47989 and a SHA-256 digest of 64 hex digits (sent lower-cased); a published endpoint
// without addresses gets the host's own (`lanAddresses`; a failure is logged and leaves the list
// empty). Otherwise the port and digest are null and the candidate lists empty.
SignalingEnvelope buildRegisterHostMessage(const HostRegistration& registration, const LanAddressSource& lanAddresses);

// The remembered registration with a new GameStream endpoint: unchanged unless it is a
// `RegisterHost` with an object payload. A complete endpoint (enabled, port 47989, a lower-case
// hex digest, at least one address and one video candidate, as many audio and control candidates
// as video ones) is written as given; anything else withdraws the endpoint.
SignalingEnvelope hostRegistrationWithGameStreamEndpoint(const SignalingEnvelope& message,
                                                         const GameStreamEndpointAdvert& endpoint);

}  // namespace lumaris::app
