#pragma once

#include <QSet>
#include <QString>

#include <optional>

#include "host/capture_response.hpp"
#include "signaling/host_registration_message.hpp"

namespace lumaris::app {

// The host's IPv4 addresses as one sample of its network.
using Ipv4AddressSet = QSet<QString>;

// What a registration advertises of `endpoint`: nothing available without one.
GameStreamEndpointAdvert gameStreamAdvertOf(const std::optional<CaptureResponse>& endpoint);

// Two endpoints publish the same thing: running flag, local address, port, fingerprint,
// generation, and the address and candidate lists element by element.
bool gameStreamRegistrationPublicationIsSame(const CaptureResponse& a, const CaptureResponse& b);

// "GameStream host ready on <addresses> (video=..., audio=..., control=...)": each address with the
// endpoint's port, unless it names its own port already.
QString gameStreamReadyText(const CaptureResponse& endpoint);

// The endpoint's advertised LAN address is still the host's: true when it names none.
bool gameStreamAdvertisedLanIpIsCurrent(const CaptureResponse& endpoint, const Ipv4AddressSet& sample);

// Detects that the host moved to another IPv4 network: a sample that differs from the accepted
// one (or lacks the advertised address) counts only once the next sample agrees with it.
class HostNetworkChangeTracker {
public:
    // True when a change is confirmed; the new sample is then the accepted network.
    bool observe(const CaptureResponse& endpoint, const Ipv4AddressSet& sample);
    // A lookup that said nothing: a half-confirmed change is forgotten.
    void inconclusive();
    void reset();

private:
    std::optional<Ipv4AddressSet> baseline_;
    std::optional<Ipv4AddressSet> candidate_;
    int candidateCount_ = 0;
};

}  // namespace lumaris::app
