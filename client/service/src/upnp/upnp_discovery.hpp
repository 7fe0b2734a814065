#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "upnp/gateway_url.hpp"
#include "upnp/upnp_deadline.hpp"
#include "upnp/upnp_types.hpp"

// Finding the LAN gateway's WAN connection service: one SSDP search, then the description of
// each answering device. An answer counts only when its description lies on the address the
// answer came from, and that address is a LAN one: a device elsewhere cannot make this host
// fetch from, or post to, an address of its choosing.
namespace lumaris::service::upnp {

inline constexpr std::chrono::seconds kSearchWindow{3};
inline constexpr int kMaxSearchAnswers = 4;

// The exact search request: "M-SEARCH" for internet gateway devices, MX 2.
std::string_view ssdp_search_request();

// The value of the first LOCATION header of an SSDP answer, in any letter case.
std::optional<std::string> ssdp_location(std::string_view answer);

// The location as a URL, when it names the address the answer came from and that address
// is private or link-local.
std::optional<GatewayUrl> trusted_location(const boost::asio::ip::address_v4& source, std::string_view location);

// The control URL of the first WAN connection service that has one, made absolute against the
// location; nothing when there is none or it leads off the location's host or off plain http.
std::optional<Control> find_gateway_control(std::string_view description, std::string_view location);

// Searches from `lan_ip` for at most 3 s (and never past `deadline`) and examines at most four
// answers.
std::optional<Control> discover_control_url_until(const boost::asio::ip::address_v4& lan_ip, const Deadline& deadline);

}  // namespace lumaris::service::upnp
