#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "upnp/upnp_types.hpp"

// The SOAP texts of the four actions this host sends and the rules by which their answers are
// read. Pure functions: the transactions around them live in upnp_http.
namespace lumaris::service::upnp {

// What a SOAP exchange gave: the HTTP status and the whole body.
struct SoapAnswer {
    unsigned status = 0;
    std::string body;
};

struct SoapArgument {
    std::string_view name;
    std::string value;
};

// The SOAP 1.1 envelope of one action, on one line.
std::string soap_envelope(std::string_view service_type, std::string_view action,
                          std::span<const SoapArgument> arguments);

// The text of the first element `name` written without a namespace prefix, trimmed; character
// entities are left as they stand.
std::optional<std::string> inner_text(std::string_view xml, std::string_view name);

// An optional single "+" then decimal digits, within the type's range.
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The state of one external port and protocol on the gateway.
enum class MappingSlot { Free, OursFinite, OursPermanent, Foreign, Unverifiable };

inline bool is_ours(MappingSlot slot) {
    return slot == MappingSlot::OursFinite || slot == MappingSlot::OursPermanent;
}

// What we expect a mapping of ours to read.
struct ExpectedMapping {
    boost::asio::ip::address_v4 internal_client;
    std::uint16_t internal_port = 0;
    std::string_view description;
};

// Reads a GetSpecificPortMappingEntry answer; no answer is unverifiable.
MappingSlot classify_mapping_slot(const std::optional<SoapAnswer>& answer, const ExpectedMapping& expected);

enum class AddMappingResult { Added, Conflict, PermanentLeasesOnly, Failed };

// Reads an AddPortMapping answer; no answer failed.
AddMappingResult classify_add_mapping(const std::optional<SoapAnswer>& answer);

bool is_success_status(unsigned status);

}  // namespace lumaris::service::upnp
