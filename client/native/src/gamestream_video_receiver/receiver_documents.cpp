/*
 * Turns the JSON text of a configuration or a command into typed values, or into the first
 * `DocumentError` met. Both entry points let `read_flat_json` split the text into members and then
 * convert these one by one. A configuration goes through the table `kConfigFields`, which serves
 * its object and its array form alike, and has its ranges checked once all fields are read. A
 * command is chosen by its `command` member, and only `stun` reads further members.
 */
#include "gamestream_video_receiver/receiver_documents.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>

namespace lumaris::native {

namespace {

using Result = std::expected<void, DocumentError>;

// Accepts only an array of exactly 16 numbers from 0 to 255. Bytes are written as they are read,
// so a failure can leave `out` partly filled; callers then discard the whole configuration.
Result read_bytes16(const JsonValue& value, std::span<std::uint8_t, 16> out) {
    const auto* items = std::get_if<std::vector<JsonScalar>>(&value);
    if (items == nullptr || items->size() != out.size()) return std::unexpected(DocumentError::WrongType);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto byte = unsigned_in((*items)[i], 255);
        if (!byte) return std::unexpected(byte.error());
        out[i] = static_cast<std::uint8_t>(*byte);
    }
    return {};
}

// Text that is not an address counts as `WrongType`, the same as a value that is not a string.
std::expected<Ipv4, DocumentError> read_ipv4(const JsonValue& value) {
    const auto* text = string_of(value);
    if (text == nullptr) return std::unexpected(DocumentError::WrongType);
    const auto address = parse_ipv4(*text);
    if (!address) return std::unexpected(DocumentError::WrongType);
    return *address;
}

// The largest value of the target type is the limit, so the cast loses nothing: 70000 for a 16-bit
// port is an error and does not become 4464. On failure `out` keeps its value.
template <typename T>
Result read_unsigned(const JsonValue& value, T& out) {
    const auto number = unsigned_in(value, std::numeric_limits<T>::max());
    if (!number) return std::unexpected(number.error());
    out = static_cast<T>(*number);
    return {};
}

// One configuration key with its reader. `required` matters only for the object form, and the
// row's index is the value's place in the array form. The readers capture nothing, so they convert
// to plain function pointers.
struct ConfigField {
    std::string_view key;
    bool required;
    Result (*read)(const JsonValue&, ReceiverConfig&);
};

// In the order of the array form.
constexpr std::array<ConfigField, 9> kConfigFields = {{
    {"videoKey", true,
     [](const JsonValue& v, ReceiverConfig& c) { return read_bytes16(v, c.video_key.mutable_span()); }},
    {"iv", true, [](const JsonValue& v, ReceiverConfig& c) { return read_bytes16(v, c.iv.mutable_span()); }},
    {"hostIp", true,
     [](const JsonValue& v, ReceiverConfig& c) -> Result {
         const auto address = read_ipv4(v);
         if (!address) return std::unexpected(address.error());
         c.host_ip = *address;
         return {};
     }},
    {"hostPort", true, [](const JsonValue& v, ReceiverConfig& c) { return read_unsigned(v, c.host_port); }},
    {"sessionId", false,
     [](const JsonValue& v, ReceiverConfig& c) -> Result {
         // The array form has to fill all nine places, so null is its way to leave out the session
         // id.
         if (is_null(v)) {
             c.session_id.reset();
             return {};
         }
         std::uint32_t id = 0;
         if (auto read = read_unsigned(v, id); !read) return read;
         c.session_id = id;
         return {};
     }},
    {"receiveBufferBytes", true,
     [](const JsonValue& v, ReceiverConfig& c) { return read_unsigned(v, c.receive_buffer_bytes); }},
    {"maxPacketsPerFrame", true,
     [](const JsonValue& v, ReceiverConfig& c) { return read_unsigned(v, c.max_packets_per_frame); }},
    {"maxBufferedFrames", true,
     [](const JsonValue& v, ReceiverConfig& c) { return read_unsigned(v, c.max_buffered_frames); }},
    {"maxBufferedVideoBytes", true,
     [](const JsonValue& v, ReceiverConfig& c) { return read_unsigned(v, c.max_buffered_video_bytes); }},
}};

bool is_unusable_host(Ipv4 address) {
    const auto first_octet = address >> 24;
    return address == 0 || (first_octet >= 224 && first_octet <= 239);
}

// Each limit is inclusive and starts at 1, so a field sent as 0 is refused here, even though it
// was read without error. The session id has no range of its own, and 0 passes.
Result check_ranges(const ReceiverConfig& config) {
    const auto within = [](std::uint64_t value, std::uint64_t maximum) { return value >= 1 && value <= maximum; };
    if (config.host_port == 0 || is_unusable_host(config.host_ip) ||
        !within(config.max_packets_per_frame, kMaxPacketsPerFrameLimit) ||
        !within(config.max_buffered_frames, kMaxBufferedFramesLimit) ||
        !within(config.max_buffered_video_bytes, kMaxBufferedVideoBytesLimit) ||
        !within(config.receive_buffer_bytes, kMaxReceiveBufferBytes)) {
        return std::unexpected(DocumentError::OutOfRange);
    }
    return {};
}

std::expected<ReceiverConfig, DocumentError> read_config(const FlatJsonDocument& document) {
    ReceiverConfig config;
    if (document.is_array) {
        // Values are matched by position alone, so a shorter or longer array cannot be assigned to
        // fields.
        if (document.members.size() != kConfigFields.size()) return std::unexpected(DocumentError::WrongType);
        for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
            if (auto read = kConfigFields[i].read(document.members[i].value, config); !read) {
                return std::unexpected(read.error());
            }
        }
        return config;
    }
    // Marks the table rows that were read, so that missing keys can be told from fields that keep
    // their defaults. Missing keys are looked for last; an unknown key or a bad value is therefore
    // reported first.
    std::array<bool, kConfigFields.size()> seen{};
    for (const auto& member : document.members) {
        const auto field = std::ranges::find(kConfigFields, member.key, &ConfigField::key);
        if (field == kConfigFields.end()) return std::unexpected(DocumentError::UnknownKey);
        if (auto read = field->read(member.value, config); !read) return std::unexpected(read.error());
        seen[static_cast<std::size_t>(field - kConfigFields.begin())] = true;
    }
    for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
        if (kConfigFields[i].required && !seen[i]) return std::unexpected(DocumentError::MissingKey);
    }
    return config;
}

// Expects an object whose `command` is already known to be `stun`. The request id stays 0 when it
// is left out.
std::expected<StunCommand, DocumentError> read_stun(const FlatJsonDocument& document) {
    StunCommand stun;
    bool has_host = false;
    bool has_port = false;
    for (const auto& member : document.members) {
        if (member.key == "command") continue;
        // A default-constructed result means success, which lets the host branch, with its own
        // error return, pass the shared check after the chain.
        Result read;
        if (member.key == "host") {
            const auto host = read_ipv4(member.value);
            if (!host) return std::unexpected(host.error());
            stun.host = *host;
            has_host = true;
        } else if (member.key == "port") {
            read = read_unsigned(member.value, stun.port);
            has_port = true;
        } else if (member.key == "requestId") {
            read = read_unsigned(member.value, stun.request_id);
        } else {
            return std::unexpected(DocumentError::UnknownKey);
        }
        if (!read) return std::unexpected(read.error());
    }
    if (!has_host || !has_port) return std::unexpected(DocumentError::MissingKey);
    if (stun.port == 0 || is_unusable_host(stun.host)) return std::unexpected(DocumentError::OutOfRange);
    return stun;
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    // `inet_pton` stops at the first NUL, so without this check any text behind an embedded one
    // would be ignored and the address accepted.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // A string view need not end in NUL, but `inet_pton` needs a terminated string.
    const std::string terminated(text);
    in_addr address{};
    if (inet_pton(AF_INET, terminated.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::expected<ReceiverConfig, DocumentError> parse_receiver_config(std::string_view text) {
    const auto document = read_flat_json(text);
    if (!document) return std::unexpected(document.error());
    auto config = read_config(*document);
    if (!config) return config;
    // Ranges come after all fields, so the whole document must have been read correctly before a
    // zero or an excessive value is reported.
    if (auto checked = check_ranges(*config); !checked) return std::unexpected(checked.error());
    return config;
}

std::expected<ReceiverCommand, DocumentError> parse_receiver_command(std::string_view text) {
    const auto document = read_flat_json(text);
    if (!document) return std::unexpected(document.error());
    // The command is found by its key, and an array has no keys to search.
    if (document->is_array) return std::unexpected(DocumentError::WrongType);
    const auto tag = std::ranges::find(document->members, std::string_view("command"), &JsonMember::key);
    if (tag == document->members.end()) return std::unexpected(DocumentError::MissingKey);
    const auto* name = string_of(tag->value);
    if (name == nullptr) return std::unexpected(DocumentError::WrongType);
    // These two return before any other member is looked at, which is why extra keys do not matter
    // to them.
    if (*name == "punch") return PunchCommand{};
    if (*name == "recover") return RecoverCommand{};
    if (*name != "stun") return std::unexpected(DocumentError::UnknownCommand);
    auto stun = read_stun(*document);
    if (!stun) return std::unexpected(stun.error());
    return *stun;
}

}  // namespace lumaris::native
