/*
 * Builds the candidate external port sets for one host, in the order in which they are to be
 * tried.
 */
#include "upnp/upnp_candidate_sets.hpp"

namespace lumaris::service::upnp {

std::vector<PortSet> map_gamestream_port_set(const boost::asio::ip::address_v4& lan_ip, const PortBlock& internal) {
    const auto octets = lan_ip.to_bytes();
    // Last octets 1 and 20 give slot 21 mod 16 = 5, so the order is 5 to 15, then 0 to 4.
    const int first_slot = (octets[2] + octets[3]) % kExternalSlotCount;
    std::vector<PortSet> sets;
    for (int j = 0; j < kExternalSlotCount; ++j) {
        // The modulo keeps the index within 0 to 15, and from_index has to yield a block for each
        // of these.
        const auto external = *PortBlock::from_index(static_cast<std::uint16_t>((first_slot + j) % kExternalSlotCount));
        sets.push_back({PortForward{external.nvhttp_tcp, internal.nvhttp_tcp, Proto::Tcp},
                        PortForward{external.video_udp, internal.video_udp, Proto::Udp},
                        PortForward{external.control_udp, internal.control_udp, Proto::Udp},
                        PortForward{external.audio_udp, internal.audio_udp, Proto::Udp}});
    }
    return sets;
}

}  // namespace lumaris::service::upnp
