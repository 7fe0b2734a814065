/*
 * Gives one input to the parsers of gateway answers and traps when a result breaks what its
 * callers may rely on: an accepted location or control URL points at the gateway itself, and a
 * parsed URL has a usable port and an absolute target. The SOAP classifiers are run only for
 * crashes.
 */
#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/gateway_url.hpp"
#include "upnp/upnp_address.hpp"
#include "upnp/upnp_discovery.hpp"
#include "upnp/upnp_soap.hpp"

namespace upnp = lumaris::service::upnp;

// One text read every way a gateway's words are read: as an SSDP answer, a device description,
// a URL and a SOAP answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto gateway = boost::asio::ip::make_address_v4("192.168.1.1");

    if (const auto location = upnp::ssdp_location(text)) {
        if (const auto url = upnp::trusted_location(gateway, *location)) {
            if (url->host != gateway) __builtin_trap();
        }
    }
    if (const auto control = upnp::find_gateway_control(text, "http://192.168.1.1:5000/rootDesc.xml")) {
        // The control URL must parse again on its own, because it is handed on as text.
        const auto url = upnp::parse_gateway_url(control->control_url);
        if (!url || url->host != gateway) __builtin_trap();
    }
    if (const auto url = upnp::parse_gateway_url(text)) {
        if (url->target.empty() || url->target.front() != '/' || url->port == 0) __builtin_trap();
    }

    const upnp::ExpectedMapping expected{.internal_client = gateway, .internal_port = 47998, .description = "x"};
    // The same body is classified as a success and as a fault, so both branches on the status see
    // it.
    for (const unsigned status : {200u, 500u}) {
        const upnp::SoapAnswer answer{.status = status, .body = std::string(text)};
        upnp::classify_mapping_slot(answer, expected);
        upnp::classify_add_mapping(answer);
    }
    return 0;
}
