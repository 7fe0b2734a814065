/*
 * Turns a parsed JSON host command into a typed HostMethodCall or the text of a failure reply.
 * decode_host_command checks the arguments object and its ABI version first and then picks the
 * method by name, while small helpers read arguments by key and JSON type. Values are not
 * converted between types, and decoding stops at the first problem found.
 */
#include "gamestream_host_ffi/host_command_arguments.hpp"

#include <limits>
#include <string_view>

namespace lumaris::native {

namespace {

using nlohmann::json;

constexpr char kUnsupportedAbi[] = "Unsupported macOS GameStream host ABI";
constexpr char kUnknownMethod[] = "Unknown macOS GameStream host method";
constexpr char kMissingServerName[] = "Missing macOS GameStream server name";
constexpr char kMissingAuthorization[] = "Missing GameStream authorization identity";
constexpr char kMissingViewer[] = "Missing GameStream viewer identity";
constexpr char kMissingDisplay[] = "Missing macOS GameStream display identifier";
constexpr char kMalformedControl[] = "Malformed GameStream control request";
constexpr std::uint64_t kAbiVersion = 2;

// The value of a key when it is there with the wanted type.
const json* member(const json& object, std::string_view key) {
    // In nlohmann, find on a value that is not an object gives end(), so such a value just has no
    // members. The pointer returned refers into the object and is valid only as long as that is.
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
    const auto* value = member(object, key);
    // An empty string is still a string and is returned as present.
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Integers only: 2.0 and "2" are other values.
bool abi_matches(const json& arguments) {
    const auto* version = member(arguments, "abi_version");
    if (version == nullptr) return false;
    // The library keeps signed and unsigned integers apart, so both are compared. Unsigned goes
    // first because is_number_integer is true for it as well.
    if (version->is_number_unsigned()) return version->get<std::uint64_t>() == kAbiVersion;
    if (version->is_number_integer()) return version->get<std::int64_t>() == static_cast<std::int64_t>(kAbiVersion);
    return false;
}

std::optional<std::uint32_t> display_identifier(const json& arguments) {
    const auto* value = member(arguments, "display_id");
    // True for signed and unsigned integers alike, so 7 passes while 7.0 and "7" are refused.
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        // 4294967295 is the largest identifier accepted; 4294967296 is refused, as the cast would
        // turn it into 0.
        if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(number);
    }
    const auto number = value->get<std::int64_t>();
    // A negative number must be refused before the cast, which would turn -1 into 4294967295.
    if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

std::expected<HostMethodCall, std::string> authorize(const json& arguments) {
    auto viewer_id = string_member(arguments, "viewer_id");
    auto host_id = string_member(arguments, "host_id");
    // One text covers both identifiers, so the reply does not say which is missing.
    if (!viewer_id || !host_id) return std::unexpected(kMissingAuthorization);
    const auto* cursor = member(arguments, "capture_cursor");
    // Only a JSON true switches the cursor on; a missing key, 1 or "true" leaves it off without an
    // error.
    return HostAuthorize{.viewer_id = std::move(*viewer_id),
                         .host_id = std::move(*host_id),
                         .capture_cursor = cursor != nullptr && cursor->is_boolean() && cursor->get<bool>()};
}

std::expected<HostMethodCall, std::string> control(const json& arguments) {
    auto viewer_id = string_member(arguments, "viewer_id");
    auto path = string_member(arguments, "path");
    const auto* query = member(arguments, "query");
    // The query has to be there even when it has no entries: {} is accepted, but a missing key or
    // null is malformed.
    if (!viewer_id || !path || query == nullptr || !query->is_object()) return std::unexpected(kMalformedControl);
    HostControl call{.viewer_id = std::move(*viewer_id), .path = std::move(*path)};
    for (const auto& [key, value] : query->items()) {
        // One value of another type, such as the number in {"a": 1}, fails the whole request
        // instead of being skipped, and the partly filled call is dropped.
        if (!value.is_string()) return std::unexpected(kMalformedControl);
        call.query.insert(key, std::string(value.get_ref<const std::string&>()));
    }
    return call;
}

std::expected<HostMethodCall, std::string> set_display(const json& arguments) {
    auto viewer_id = string_member(arguments, "viewer_id");
    if (!viewer_id) return std::unexpected(kMissingViewer);
    const auto display_id = display_identifier(arguments);
    if (!display_id) return std::unexpected(kMissingDisplay);
    HostSetDisplay call{.viewer_id = std::move(*viewer_id), .display_id = *display_id};
    // The token is optional, so a missing one or one of another type leaves launch_token empty and
    // the call still succeeds.
    if (const auto* token = member(arguments, "launch_token"); token != nullptr && token->is_string()) {
        // get_ref reads the text in place, so no extra plain std::string with the token is left
        // behind unwiped.
        call.launch_token.emplace(token->get_ref<const std::string&>());
    }
    return call;
}

}  // namespace

std::expected<HostMethodCall, std::string> decode_host_command(const json& command) {
    // empty() is true for null, {} and [], none of which can carry a version.
    if (command.empty()) return std::unexpected(kUnsupportedAbi);
    const auto* method_value = member(command, "method");
    std::string_view method;  // the empty name matches no method
    // The view points into the command's own string, which outlives this function, so no copy is
    // needed.
    if (method_value != nullptr && method_value->is_string()) method = method_value->get_ref<const std::string&>();
    const auto* arguments = member(command, "arguments");
    // The version lies inside the arguments and is checked before the name, so an unknown method
    // with a wrong version reports the ABI. Even methods that take no arguments must send this
    // object.
    if (arguments == nullptr || !arguments->is_object() || arguments->empty() || !abi_matches(*arguments)) {
        return std::unexpected(kUnsupportedAbi);
    }
    const auto& args = *arguments;
    if (method == "probe") return HostProbe{};
    if (method == "stop") return HostStop{};
    if (method == "snapshot") return HostSnapshot{};
    if (method == "session_snapshot") return HostSessionSnapshot{};
    if (method == "start") {
        // Only an absent name or one that is not a string fails here; an empty one passes through.
        auto server_name = string_member(args, "server_name");
        if (!server_name) return std::unexpected(kMissingServerName);
        return HostStart{.server_name = std::move(*server_name)};
    }
    if (method == "authorize") return authorize(args);
    if (method == "revoke") {
        auto viewer_id = string_member(args, "viewer_id");
        if (!viewer_id) return std::unexpected(kMissingViewer);
        return HostRevoke{.viewer_id = std::move(*viewer_id)};
    }
    if (method == "control") return control(args);
    if (method == "set_display") return set_display(args);
    // Reached only with a matching version, so this error is always about the method: a missing
    // one, one that is not a string, or a name that differs even in case, such as "Probe".
    return std::unexpected(kUnknownMethod);
}

}  // namespace lumaris::native
