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
    if ((!baseline_ || *baseline_ == sample) && gameStreamAdvertisedLanIpIsCurrent(endpoint, sample)) {
        baseline_ = sample;
        inconclusive();
        return false;
    }
    if (candidate_ == sample) {
        ++candidateCount_;
    } else {
        candidate_ = sample;
        candidateCount_ = 1;
    }
    if (candidateCount_ < 2) return false;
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
