/*
 * Derives values from a set of public endpoints without changing it: a copy that keeps the four
 * ports behind another address, and the NVHTTP endpoint as text.
 */
#include "upnp/gamestream_public_endpoints.hpp"

namespace lumaris::service {

GameStreamPublicEndpoints GameStreamPublicEndpoints::at_address(const boost::asio::ip::address_v4& address) const {
    return {.nvhttp = {address, nvhttp.port()},
            .video = {address, video.port()},
            .control = {address, control.port()},
            .audio = {address, audio.port()}};
}

std::string GameStreamPublicEndpoints::nvhttp_text() const {
    return nvhttp.address().to_string() + ":" + std::to_string(nvhttp.port());
}

}  // namespace lumaris::service
