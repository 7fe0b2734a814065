#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "gamestream_protocol/nvhttp_request.hpp"
#include "secret_string.hpp"

// The nine host methods with their arguments, as read from a command object.
namespace lumaris::native {

struct HostProbe {};
struct HostStart {
    std::string server_name;
};
struct HostStop {};
struct HostSnapshot {};
struct HostSessionSnapshot {};
struct HostAuthorize {
    std::string viewer_id;
    std::string host_id;
    bool capture_cursor = false;
};
struct HostRevoke {
    std::string viewer_id;
};
struct HostControl {
    std::string viewer_id;
    std::string path;
    service::NvHttpQuery query;
};
struct HostSetDisplay {
    std::string viewer_id;
    std::uint32_t display_id = 0;
    std::optional<service::SecretString> launch_token;
};

using HostMethodCall = std::variant<HostProbe, HostStart, HostStop, HostSnapshot, HostSessionSnapshot, HostAuthorize,
                                    HostRevoke, HostControl, HostSetDisplay>;

// The ABI check, the method by its exact name and its arguments. Keys that no method reads are
// ignored; a required key of another type counts as missing and an optional one as absent.
// The error is the failure reply's text.
std::expected<HostMethodCall, std::string> decode_host_command(const nlohmann::json& command);

}  // namespace lumaris::native
