#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

// The host command bridge's JSON envelope: how a command text is read and how a reply object
// becomes the text handed back.
namespace lumaris::native {

inline constexpr std::size_t kMaxHostCommandBytes = 32768;
inline constexpr std::size_t kMaxHostReplyBytes = 131072;
// The top-level object is the first level.
inline constexpr int kMaxHostCommandDepth = 127;

// What every reply falls back to when it cannot be written within the limit: 60 bytes.
inline constexpr std::string_view kUnwritableReply = R"({"success":false,"error":"Could not encode native response"})";

// Reads one command text: 1 to 32768 bytes of UTF-8 holding exactly one JSON object, nested at
// most 127 levels, with nothing but space, tab, line feed and carriage return around it. A
// repeated key keeps its last value. The error is the failure reply's text.
std::expected<nlohmann::json, std::string> read_host_command(const char* command);

// {"error": text, "success": false}
nlohmann::json failure(std::string_view text);

// The reply written compactly, keys in ascending byte order; the fixed fallback when it cannot
// be written or would exceed 131072 bytes.
std::string write_host_reply(const nlohmann::json& reply);

// Overwrites every string inside the value with zeros: commands and replies can carry launch
// tokens.
void wipe_json_strings(nlohmann::json& value);

}  // namespace lumaris::native
