/*
 * Sends four kinds of SOAP request to a gateway's control service and turns each answer into a
 * value. Each function names its action, wraps the arguments in an envelope for the control's
 * service type and posts it under the caller's deadline. The address query and the delete go by
 * whether a body came back; the slot lookup and the add pass the whole response to a classifier
 * that picks the outcome.
 */
#include "upnp/upnp_actions.hpp"

#include <array>

#include "upnp/upnp_http.hpp"

namespace lumaris::service::upnp {

namespace {

// Lookup, add and delete all build their key here, so a mapping is found and removed under the
// same key it was added with. The add also relies on there being three entries in this order.
std::array<SoapArgument, 3> entry_key(std::uint16_t external_port, Proto protocol) {
    return {SoapArgument{"NewRemoteHost", ""}, SoapArgument{"NewExternalPort", std::to_string(external_port)},
            SoapArgument{"NewProtocol", std::string(wire_name(protocol))}};
}

}  // namespace

std::optional<std::string> request_external_ip_until(const Control& control, const Deadline& deadline) {
    constexpr std::string_view kAction = "GetExternalIPAddress";
    const auto body = soap_post_until(control, kAction, soap_envelope(control.service_type, kAction, {}), deadline);
    if (!body) return std::nullopt;
    auto address = inner_text(*body, "NewExternalIPAddress");
    // An empty element counts as no address. Text that is there is returned as it came, without a
    // check that it is an address.
    if (!address || address->empty()) return std::nullopt;
    return address;
}

MappingSlot mapping_slot_until(const Control& control, const boost::asio::ip::address_v4& lan_ip,
                               const PortForward& forward, std::string_view description, const Deadline& deadline) {
    constexpr std::string_view kAction = "GetSpecificPortMappingEntry";
    const auto answer = soap_post_response_until(
        control, kAction,
        soap_envelope(control.service_type, kAction, entry_key(forward.external_port, forward.protocol)), deadline);
    // The response goes on untested, so the classifier also has to judge a failed request. It gets
    // the internal address, port and description to compare, since the key alone does not show
    // whose mapping it is.
    return classify_mapping_slot(
        answer, {.internal_client = lan_ip, .internal_port = forward.internal_port, .description = description});
}

AddMappingResult add_mapping_result_until(const Control& control, const boost::asio::ip::address_v4& lan_ip,
                                          const PortForward& forward, std::string_view description,
                                          const Deadline& deadline) {
    constexpr std::string_view kAction = "AddPortMapping";
    const auto key = entry_key(forward.external_port, forward.protocol);
    // UPnP expects arguments in the order the action declares them, so the key comes first and the
    // lease time last.
    const std::array arguments{key[0],
                               key[1],
                               key[2],
                               SoapArgument{"NewInternalPort", std::to_string(forward.internal_port)},
                               SoapArgument{"NewInternalClient", lan_ip.to_string()},
                               SoapArgument{"NewEnabled", "1"},
                               SoapArgument{"NewPortMappingDescription", std::string(description)},
                               SoapArgument{"NewLeaseDuration", std::to_string(kMappingLeaseSeconds)}};
    return classify_add_mapping(
        soap_post_response_until(control, kAction, soap_envelope(control.service_type, kAction, arguments), deadline));
}

bool delete_mapping_until(const Control& control, std::uint16_t external_port, Proto protocol,
                          const Deadline& deadline) {
    constexpr std::string_view kAction = "DeletePortMapping";
    // Having a body is what counts, not what it says: an empty one is still a success.
    return soap_post_until(control, kAction,
                           soap_envelope(control.service_type, kAction, entry_key(external_port, protocol)), deadline)
        .has_value();
}

}  // namespace lumaris::service::upnp
