#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace lumaris::program::testing {

// How a site's NAT maps its LAN's UDP flows to its public address.
enum class NatMapping {
    // Keeps the source port where it is free: one public port per LAN socket, whatever the peer.
    PortPreserving,
    // A random public port for every new destination, so a reflexive address serves only the
    // STUN server that saw it.
    Symmetric,
    // Port-preserving, and what arrives unasked on a public port goes to the same port of the one
    // machine on the LAN: a full-cone NAT, as a router's "exposed host" makes it.
    FullCone,
};

struct NatSite {
    NatMapping mapping = NatMapping::PortPreserving;
    // The NAT's gateway offers UPnP port mapping to its LAN.
    bool upnp = false;
};

// A small internet inside the test's own network namespace (see private_network.hpp), which plays
// the public network: the service double's address and two STUN servers live there, and two sites,
// the host's and the viewer's, reach it only through a NAT namespace each:
//
//   host LAN 192.168.10.0/24 -- host NAT (public 11.1.0.2) --+
//                                                              +-- public 11.0.0.0/8
//   viewer LAN 192.168.20.0/24 -- viewer NAT (public 11.2.0.2) +
//
// The program's STUN server names resolve to the STUN servers on each LAN. Needs root.
class SimulatedInternet {
public:
    enum class Side { Host, Viewer };

    static constexpr const char* kServiceAddress = "11.0.0.1";

    // Nothing (and a test failure) when a part of it does not come up.
    static std::unique_ptr<SimulatedInternet> create(NatSite host, NatSite viewer);
    ~SimulatedInternet();

    SimulatedInternet(const SimulatedInternet&) = delete;
    SimulatedInternet& operator=(const SimulatedInternet&) = delete;

    // The command that runs a program, given after it, on that side's LAN.
    QStringList launcher(Side side) const;
    QString lanAddress(Side side) const;
    QString publicAddress(Side side) const { return sites_[index(side)].publicAddress; }

    // Gives that side's NAT another public address; the flows it translated are forgotten and the
    // old address leads nowhere, as when a laptop joins another network.
    bool renumber(Side side, const QString& publicAddress);
    // The UDP and TCP flows that side's NAT translates now, one line each ("udp 192.168.10.2:47998
    // -> 11.2.0.2:50000 as 11.1.0.2:47998").
    QStringList translatedFlows(Side side) const;
    // The port forwards that the host NAT's UPnP gateway holds now, one nftables rule each.
    QStringList upnpForwards() const;

private:
    struct Site {
        std::unique_ptr<QProcess> gateway;
        std::unique_ptr<QProcess> lan;
        std::unique_ptr<QProcess> upnp;
        QString publicAddress;
    };

    SimulatedInternet() = default;

    static int index(Side side) { return side == Side::Host ? 0 : 1; }
    bool addSite(Side side, NatSite behaviour);
    bool startStun();
    bool startUpnp(Side side);

    QTemporaryDir directory_;
    std::unique_ptr<QProcess> stun_;
    Site sites_[2];
    // Public addresses that a site gave up, unreachable until the internet ends.
    QStringList abandonedAddresses_;
};

}  // namespace lumaris::program::testing
