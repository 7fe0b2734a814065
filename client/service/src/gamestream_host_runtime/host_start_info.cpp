/*
 * Builds the snapshot of endpoints at which viewers can reach a host, and hands out counter
 * values. transport_addresses copies the bound endpoints out of a transport; build_start_info
 * joins their ports to the host's local IPv4 address, then appends the published and the STUN
 * endpoints. Nothing is kept between calls: take_counter changes the atomic its caller passes in.
 */
#include "gamestream_host_runtime/host_start_info.hpp"

#include <limits>

namespace lumaris::service {

namespace {

using boost::asio::ip::udp;

// Judges the three STUN endpoints as one set: a single bad one rejects them all, so the video,
// audio and control lists keep equal lengths.
bool stun_adds_information(const StunEndpoints& stun, const udp::endpoint (&local)[3],
                           const std::optional<GameStreamPublicEndpoints>& publication) {
    const udp::endpoint found[3] = {stun.video, stun.audio, stun.control};
    for (const auto& endpoint : found) {
        if (!endpoint.address().is_v4() || endpoint.address() != found[0].address()) return false;
    }
    // Ports count as well as addresses, and all three pairs must match, so one remapped port is
    // enough to make the set new.
    const auto same_as = [&found](const udp::endpoint(&other)[3]) {
        return found[0] == other[0] && found[1] == other[1] && found[2] == other[2];
    };
    if (same_as(local)) return false;
    if (publication) {
        const udp::endpoint mapped[3] = {publication->video, publication->audio, publication->control};
        if (same_as(mapped)) return false;
    }
    return true;
}

}  // namespace

TransportAddresses transport_addresses(const PortableGameStreamTransport& transport) {
    return {.nvhttp = transport.listener_local,
            .video = transport.video_local,
            .audio = transport.audio_local,
            .control = transport.control_local,
            .stun = transport.stun_addresses};
}

PortableGameStreamHostStartInfo build_start_info(boost::asio::ip::address_v4 local_ip,
                                                 const TransportAddresses& transport,
                                                 std::string_view certificate_sha256,
                                                 const std::optional<GameStreamPublicEndpoints>& publication,
                                                 std::uint64_t registration_generation) {
    const udp::endpoint local[3] = {
        {local_ip, transport.video.port()}, {local_ip, transport.audio.port()}, {local_ip, transport.control.port()}};
    PortableGameStreamHostStartInfo info{
        .local_ip = local_ip,
        .certificate_sha256 = std::string(certificate_sha256),
        .addresses = {{local_ip, transport.nvhttp.port()}},
        .video_candidates = {local[0]},
        .audio_candidates = {local[1]},
        .control_candidates = {local[2]},
        .registration_generation = registration_generation,
    };
    if (publication) {
        info.addresses.push_back(publication->nvhttp);
        info.video_candidates.push_back(publication->video);
        info.audio_candidates.push_back(publication->audio);
        info.control_candidates.push_back(publication->control);
    }
    if (transport.stun && stun_adds_information(*transport.stun, local, publication)) {
        info.video_candidates.push_back(transport.stun->video);
        info.audio_candidates.push_back(transport.stun->audio);
        info.control_candidates.push_back(transport.stun->control);
    }
    return info;
}

std::optional<std::uint64_t> take_counter(std::atomic<std::uint64_t>& counter) {
    auto current = counter.load();
    do {
        // Adding 1 to the largest value would wrap to 0 and hand out old values again. A failed
        // exchange reloads current, so this check runs on the fresh value before each try. A
        // counter at 7 yields 7 and is left at 8.
        if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    } while (!counter.compare_exchange_weak(current, current + 1));
    return current;
}

}  // namespace lumaris::service
