#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "gamestream_protocol/nvhttp_request.hpp"
#include "gamestream_protocol/nvhttp_response.hpp"

namespace lumaris::service {

// What the NVHTTP listener needs of the host runtime: running one parsed request of a viewer
// that reached the host directly over TLS. The runtime serialises the requests it handles and
// refuses one accepted by another host instance than the running one.
class NvHttpDirectControl {
public:
    virtual ~NvHttpDirectControl() = default;

    // The reply, or the text of the runtime's error.
    virtual boost::asio::awaitable<std::expected<PortableNvHttpResponse, std::string>> handle_direct_control(
        PortableNvHttpRequest request, boost::asio::ip::address peer_ip, std::uint64_t expected_instance) = 0;
};

}  // namespace lumaris::service
