#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/value.hpp"

namespace lumaris::program {

// The host command bridge's limits on what crosses into and out of liblumaris_native.
inline constexpr std::size_t kMaxHostCommandBytes = 32768;
inline constexpr std::size_t kMaxHostAnswerBytes = 131072;

// The one shape of every failure the host channel answers: {"success": false, "error": text}.
engine::ValueMap hostFailure(std::string error);

// The request {"method", "arguments"} as compact JSON, or the failure text to answer: arguments
// that JSON cannot carry (typed data, non-finite numbers, keys that are no text), a serialiser
// error, or a request above kMaxHostCommandBytes.
std::expected<std::string, std::string> encodeHostCommand(std::string_view method, const engine::ValueMap& arguments);

// A map as compact JSON, or nothing when JSON cannot carry it or the serialiser fails.
std::optional<std::string> encodeJsonObject(const engine::ValueMap& map);

// The library's answer as a map, or the failure text to answer: an answer above
// kMaxHostAnswerBytes, not UTF-8, nested deeper than the channel's codec carries, or not an
// object; a JSON syntax error answers the parser's description.
std::expected<engine::ValueMap, std::string> decodeHostAnswer(std::string_view text);

}  // namespace lumaris::program
