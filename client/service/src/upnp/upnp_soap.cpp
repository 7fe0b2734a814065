/*
 * Builds the request envelopes sent to the gateway and turns its answers into the few states the
 * rest of the code acts on. The classifiers check the HTTP status first, then pull single elements
 * out of the body by plain text search and compare them. Nothing is kept between calls, and an
 * absent or unreadable field gives an empty optional, which no comparison takes for a match.
 */
#include "upnp/upnp_soap.hpp"

#include <charconv>
#include <limits>

#include "ascii_text.hpp"

namespace lumaris::service::upnp {

namespace {

template <typename Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view text) {
    // from_chars takes no plus sign, so one is dropped here; "++5" then fails the digit check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    Unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value out of range or with trailing text is refused: read as 16 bits, both "65536" and
    // "80x" give nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> error_code(const SoapAnswer& answer) {
    return inner_text(answer.body, "errorCode");
}

}  // namespace

std::string soap_envelope(std::string_view service_type, std::string_view action,
                          std::span<const SoapArgument> arguments) {
    std::string envelope =
        "<?xml version=\"1.0\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    envelope.append("<u:").append(action).append(" xmlns:u=\"").append(service_type).append("\">");
    for (const auto& argument : arguments) {
        envelope.append("<").append(argument.name).append(">");
        // Values go in unescaped, so they must already be valid XML text.
        envelope.append(argument.value);
        envelope.append("</").append(argument.name).append(">");
    }
    envelope.append("</u:").append(action).append(">");
    envelope.append("</s:Body></s:Envelope>");
    return envelope;
}

std::optional<std::string> inner_text(std::string_view xml, std::string_view name) {
    const std::string open = "<" + std::string(name);
    const auto start = xml.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    // Searching on from the name for the closing bracket steps over attributes.
    const auto content = xml.find('>', start + open.size());
    if (content == std::string_view::npos) return std::nullopt;
    const auto end = xml.find("</" + std::string(name), content + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim_ascii_space(xml.substr(content + 1, end - content - 1)));
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    return parse_unsigned<std::uint16_t>(text);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    return parse_unsigned<std::uint32_t>(text);
}

bool is_success_status(unsigned status) {
    return status >= 200 && status <= 299;
}

MappingSlot classify_mapping_slot(const std::optional<SoapAnswer>& answer, const ExpectedMapping& expected) {
    if (!answer) return MappingSlot::Unverifiable;
    if (!is_success_status(answer->status)) {
        // Only error 714, no such entry, proves the slot empty; other errors leave it unknown.
        return error_code(*answer) == "714" ? MappingSlot::Free : MappingSlot::Unverifiable;
    }
    const auto client = inner_text(answer->body, "NewInternalClient");
    const auto port = inner_text(answer->body, "NewInternalPort");
    const auto port_number = port ? parse_u16(*port) : std::nullopt;
    const auto description = inner_text(answer->body, "NewPortMappingDescription");
    // All three fields must match, and a missing one never does, so an incomplete entry counts as
    // foreign.
    const bool ours = client == expected.internal_client.to_string() && port_number == expected.internal_port &&
                      description == expected.description;
    if (!ours) return MappingSlot::Foreign;
    const auto lease = inner_text(answer->body, "NewLeaseDuration");
    const auto seconds = lease ? parse_u32(*lease) : std::nullopt;
    // A missing or unreadable lease counts as 0, which means permanent; only a positive number of
    // seconds is finite.
    return seconds.value_or(0) > 0 ? MappingSlot::OursFinite : MappingSlot::OursPermanent;
}

AddMappingResult classify_add_mapping(const std::optional<SoapAnswer>& answer) {
    if (!answer) return AddMappingResult::Failed;
    if (is_success_status(answer->status)) return AddMappingResult::Added;
    const auto code = error_code(*answer);
    if (code == "718") return AddMappingResult::Conflict;
    if (code == "725") return AddMappingResult::PermanentLeasesOnly;
    return AddMappingResult::Failed;
}

}  // namespace lumaris::service::upnp
