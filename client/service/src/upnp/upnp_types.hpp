#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaris::service::upnp {

inline constexpr char kLogTarget[] = "lumaris_service::upnp";

enum class Proto { Udp, Tcp };

// "UDP" or "TCP", as the gateway reads it.
std::string_view wire_name(Proto protocol);
// "Udp" or "Tcp", as log lines print it.
std::string_view debug_name(Proto protocol);

// One forward of an external port on the gateway to a port of this host.
struct PortForward {
    std::uint16_t external_port = 0;
    std::uint16_t internal_port = 0;
    Proto protocol = Proto::Udp;

    friend bool operator==(const PortForward&, const PortForward&) = default;
};

// The gateway's WAN connection service: where SOAP actions are posted, and under which type.
struct Control {
    std::string control_url;
    std::string service_type;

    friend bool operator==(const Control&, const Control&) = default;
};

inline constexpr std::string_view kWanIpConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
inline constexpr std::string_view kWanIpConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr std::string_view kWanPppConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

}  // namespace lumaris::service::upnp
