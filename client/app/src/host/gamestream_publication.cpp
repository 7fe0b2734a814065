/*
 * Works out what a registration says about an endpoint, whether two endpoints would say the same,
 * and whether the host has moved to another network. All but the last are pure functions; the
 * tracker keeps the accepted address set and a candidate that must be seen in two samples in a
 * row.
 */
#include "host/gamestream_publication.hpp"

namespace lumaris::app {

GameStreamEndpointAdvert gameStreamAdvertOf(const std::optional<CaptureResponse>& endpoint) {
    if (!endpoint) return {};
    return {
        .enabled = true,
        .addresses = endpoint->addresses.value_or(QStringList()),
        .port = endpoint->port ? std::optional<int>(static_cast<int>(*endpoint->port)) : std::nullopt,
        .certificateSha256 = endpoint->certificateSha256,
        .videoCandidates = endpoint->videoCandidates,
        .audioCandidates = endpoint->audioCandidates,
        .controlCandidates = endpoint->controlCandidates,
    };
}

QString gameStreamReadyText(const CaptureResponse& endpoint) {
    const auto joined = [](const std::optional<QStringList>& list) {
        return list.value_or(QStringList()).join(QStringLiteral(", "));
    };
    QStringList addresses;
    // An address without a colon gets the endpoint's port, or 0 when there is none.
    for (const QString& address : endpoint.addresses.value_or(QStringList()))
        addresses << (address.contains(u':') ? address : address + u':' + QString::number(endpoint.port.value_or(0)));
    return QStringLiteral("GameStream host ready on %1 (video=%2, audio=%3, control=%4)")
        .arg(addresses.join(QStringLiteral(", ")), joined(endpoint.videoCandidates), joined(endpoint.audioCandidates),
             joined(endpoint.controlCandidates));
}

bool gameStreamRegistrationPublicationIsSame(const CaptureResponse& a, const CaptureResponse& b) {
    return a.gameStreamRunning == b.gameStreamRunning && a.localIp == b.localIp && a.port == b.port &&
           a.certificateSha256 == b.certificateSha256 && a.registrationGeneration == b.registrationGeneration &&
           a.addresses == b.addresses && a.videoCandidates == b.videoCandidates &&
           a.audioCandidates == b.audioCandidates && a.controlCandidates == b.controlCandidates;
}

bool gameStreamAdvertisedLanIpIsCurrent(const CaptureResponse& endpoint, const Ipv4AddressSet& sample) {
    if (!endpoint.localIp || endpoint.localIp->isEmpty()) return true;
    return sample.contains(*endpoint.localIp);
}

bool HostNetworkChangeTracker::observe(const CaptureResponse& endpoint, const Ipv4AddressSet& sample) {
    // The first sample becomes the baseline at once if the advertised address is current. A match
    // also drops the candidate, so a brief change that reverts is forgotten.
    if ((!baseline_ || *baseline_ == sample) && gameStreamAdvertisedLanIpIsCurrent(endpoint, sample)) {
        baseline_ = sample;
        inconclusive();
        return false;
    }
    // With baseline A, samples B, B confirm on the second B; samples B, C, C confirm on the second
    // C, because C restarts the count at 1.
    if (candidate_ == sample) {
        ++candidateCount_;
    } else {
        candidate_ = sample;
        candidateCount_ = 1;
    }
    if (candidateCount_ < 2) return false;
    // While the endpoint keeps advertising an address the samples lack, the count starts afresh
    // and confirms again two samples later.
    baseline_ = sample;
    inconclusive();
    return true;
}

void HostNetworkChangeTracker::inconclusive() {
    candidate_.reset();
    candidateCount_ = 0;
}

void HostNetworkChangeTracker::reset() {
    baseline_.reset();
    inconclusive();
}

}  // namespace lumaris::app
