/*
 * Builds the registration envelopes for viewers and hosts and rewrites the GameStream part of a
 * host registration when its endpoint changes. buildRegisterHostMessage merges the identity keys
 * into the payload, decides whether the endpoint may be published and fills in LAN addresses if
 * needed. hostRegistrationWithGameStreamEndpoint applies its own, stricter completeness test to an
 * existing envelope. Both write the endpoint through writeEndpoint, so the keys have one shape in
 * either case.
 */
#include "signaling/host_registration_message.hpp"

#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QRegularExpression>

#include "signaling/signaling_log.hpp"

namespace lumaris::app {
namespace {

using nlohmann::ordered_json;

constexpr qsizetype kMaxLanAddresses = 4;

// Starts from an explicit array so that an empty list is sent as [] and not as null.
ordered_json textList(const QStringList& list) {
    ordered_json array = ordered_json::array();
    for (const QString& text : list) array.push_back(text.toStdString());
    return array;
}

// All three keys are present in the result; a list that was not given becomes an empty array.
ordered_json candidates(const GameStreamEndpointAdvert& endpoint) {
    const QStringList none;
    return {{"video", textList(endpoint.videoCandidates.value_or(none))},
            {"audio", textList(endpoint.audioCandidates.value_or(none))},
            {"control", textList(endpoint.controlCandidates.value_or(none))}};
}

// A null `published` means that no endpoint is offered. All four keys are written on every call,
// so a rewrite leaves no value of an earlier endpoint behind.
void writeEndpoint(ordered_json& payload, const QStringList& addresses, const std::optional<QString>& digest,
                   const GameStreamEndpointAdvert* published) {
    payload["gamestream_addresses"] = textList(addresses);
    // Writes the constant and not the endpoint's own port; both callers pass an endpoint only
    // after checking that the two are equal.
    payload["gamestream_port"] = published ? ordered_json(kGameStreamHttpPort) : ordered_json(nullptr);
    payload["gamestream_cert_sha256"] = digest ? ordered_json(digest->toStdString()) : ordered_json(nullptr);
    payload["gamestream_udp_candidates"] = candidates(published ? *published : GameStreamEndpointAdvert{});
}

bool matches(const QString& text, const QRegularExpression& pattern) {
    return pattern.match(text).hasMatch();
}

}  // namespace

ordered_json hostRegistrationIdentityPayload(const QString& deviceId, bool deviceIdIsServerCanonical,
                                             const QString& registrationClaimId) {
    ordered_json identity{{"device_id", deviceId.toStdString()},
                          {"registration_claim_id", registrationClaimId.toStdString()}};
    // The key is left out, not set to null, while the id is not canonical.
    if (deviceIdIsServerCanonical) identity["persistent_device_id"] = deviceId.toStdString();
    return identity;
}

SignalingEnvelope buildRegisterViewerMessage(const QString& instanceId, const QString& deviceName,
                                             const QString& deviceId) {
    return {QStringLiteral("RegisterViewer"),
            {{"instance_id", instanceId.toStdString()},
             {"device_name", deviceName.toStdString()},
             {"device_id", deviceId.toStdString()}}};
}

QStringList hostLanIpv4Addresses() {
    QStringList addresses;
    for (const QNetworkInterface& networkInterface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : networkInterface.addressEntries()) {
            const QHostAddress address = entry.ip();
            // Link-local addresses (169.254.x.x) are dropped because they work only on their own
            // network segment.
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback() || address.isLinkLocal()) {
                continue;
            }
            // An address found on two interfaces keeps its first position, which matters because
            // gatherGameStreamLanAddresses cuts the list from the end.
            if (const QString text = address.toString(); !addresses.contains(text)) addresses << text;
        }
    }
    return addresses;
}

std::expected<QStringList, QString> gatherGameStreamLanAddresses() {
    // A shorter list is returned whole. The error type is there to fit LanAddressSource; this
    // source returns a list in every case.
    return hostLanIpv4Addresses().mid(0, kMaxLanAddresses);
}

SignalingEnvelope buildRegisterHostMessage(const HostRegistration& registration, const LanAddressSource& lanAddresses) {
    static const QRegularExpression anyCaseDigest(QStringLiteral("^[0-9a-fA-F]{64}$"));
    const GameStreamEndpointAdvert& endpoint = registration.endpoint;
    // An unset port compares unequal to the constant, and the digest is tested for presence before
    // it is dereferenced. One failed condition is enough to leave the endpoint unpublished.
    const bool published = endpoint.enabled && registration.tlsProtected && endpoint.port == kGameStreamHttpPort &&
                           endpoint.certificateSha256 && matches(*endpoint.certificateSha256, anyCaseDigest);

    ordered_json payload{{"instance_id", registration.instanceId.toStdString()},
                         {"device_name", registration.deviceName.toStdString()}};
    // update overwrites keys of the same name and adds new ones after those already in the
    // payload.
    payload.update(hostRegistrationIdentityPayload(registration.deviceId, registration.deviceIdIsServerCanonical,
                                                   registration.registrationClaimId));
    payload["platform"] = "Linux";

    QStringList addresses = endpoint.addresses;
    // The source is called only for a published endpoint without addresses, so addresses given by
    // host mode take precedence. If the source fails, the endpoint is still published, with an
    // empty list.
    if (published && addresses.isEmpty()) {
        auto gathered = lanAddresses();
        if (gathered) {
            addresses = std::move(*gathered);
        } else {
            qCDebug(signalingServiceLog).noquote()
                << QStringLiteral("Could not enumerate GameStream LAN candidates: ") + gathered.error();
        }
    }
    // The pattern above accepts either case; the payload carries lower case.
    const auto digest = published ? std::optional(endpoint.certificateSha256->toLower()) : std::nullopt;
    // Without publication the addresses given in the registration are still written, whereas the
    // rewrite below empties them.
    writeEndpoint(payload, addresses, digest, published ? &endpoint : nullptr);
    return {QStringLiteral("RegisterHost"), std::move(payload)};
}

SignalingEnvelope hostRegistrationWithGameStreamEndpoint(const SignalingEnvelope& message,
                                                         const GameStreamEndpointAdvert& endpoint) {
    static const QRegularExpression lowerCaseDigest(QStringLiteral("^[0-9a-f]{64}$"));
    if (message.type != u"RegisterHost" || !message.payload.is_object()) return message;
    // Lower-cased before the pattern is applied, so an upper-case digest is accepted here too.
    const auto digest =
        endpoint.certificateSha256 ? std::optional(endpoint.certificateSha256->toLower()) : std::nullopt;
    // An absent video list counts as 0 and so fails the test below.
    const qsizetype videoCount = endpoint.videoCandidates ? endpoint.videoCandidates->size() : 0;
    // The counts must agree: two video, two audio and one control candidate withdraw the endpoint.
    // An empty address list does so too, as no LAN addresses are gathered here.
    const bool complete = endpoint.enabled && endpoint.port == kGameStreamHttpPort && digest &&
                          matches(*digest, lowerCaseDigest) && !endpoint.addresses.isEmpty() && videoCount > 0 &&
                          endpoint.audioCandidates && endpoint.audioCandidates->size() == videoCount &&
                          endpoint.controlCandidates && endpoint.controlCandidates->size() == videoCount;
    // Works on a copy, so the caller's envelope stays as it was and keys outside the endpoint
    // carry over.
    SignalingEnvelope rewritten = message;
    if (complete) {
        writeEndpoint(rewritten.payload, endpoint.addresses, digest, &endpoint);
    } else {
        writeEndpoint(rewritten.payload, {}, std::nullopt, nullptr);
    }
    return rewritten;
}

}  // namespace lumaris::app
