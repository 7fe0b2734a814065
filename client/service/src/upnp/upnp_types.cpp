/*
 * Turns a protocol into its gateway or log spelling; whatever is not Tcp reads as UDP.
 */
#include "upnp/upnp_types.hpp"

namespace lumaris::service::upnp {

std::string_view wire_name(Proto protocol) {
    return protocol == Proto::Tcp ? "TCP" : "UDP";
}

std::string_view debug_name(Proto protocol) {
    return protocol == Proto::Tcp ? "Tcp" : "Udp";
}

}  // namespace lumaris::service::upnp
