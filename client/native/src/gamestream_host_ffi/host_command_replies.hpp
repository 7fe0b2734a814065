#pragma once

#include <boost/asio/ip/address.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gamestream_backend_records.hpp"
#include "gamestream_host_runtime/host_runtime.hpp"

// The success replies of the host methods.
namespace lumaris::native {

// The IPv4 address and port as "a.b.c.d:port"; an IPv6 one as "[address%scope]:port", the scope
// only when it is not 0.
std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port);

template <typename Endpoint>
std::vector<std::string> socket_addresses_to_strings(const std::vector<Endpoint>& endpoints) {
    std::vector<std::string> texts;
    texts.reserve(endpoints.size());
    for (const auto& endpoint : endpoints) texts.push_back(socket_address_text(endpoint.address(), endpoint.port()));
    return texts;
}

// `start` and `snapshot`.
nlohmann::json start_info_response(const service::PortableGameStreamHostStartInfo& info);

// What `probe` reads: the backend's capabilities and the two permission answers, 1 meaning
// granted.
struct HostProbeFacts {
    service::GameStreamCapabilities capabilities;
    std::int32_t capture_authorized = 0;
    std::int32_t input_trusted = 0;
    // Why the process can neither capture nor inject at all, whatever its permissions.
    std::optional<std::string> session_unavailable;
};
nlohmann::json probe_response(const HostProbeFacts& facts);

nlohmann::json authorize_response(const service::PortableGameStreamLaunchGrantWire& grant);
nlohmann::json control_response(const service::PortableNvHttpResponse& response);
nlohmann::json display_response(const service::GameStreamDisplaySelection& selection);
nlohmann::json session_snapshot_response(const std::vector<std::string>& viewers);
nlohmann::json stopped_response();
// {"success": true}
nlohmann::json success_response();

}  // namespace lumaris::native
