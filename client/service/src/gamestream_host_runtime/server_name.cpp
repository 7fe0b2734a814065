/*
 * Checks a proposed server name by its byte length, then for blankness, then code point by code
 * point.
 */
#include "gamestream_host_runtime/server_name.hpp"

#include "unicode_text.hpp"

namespace lumaris::service {

bool is_valid_gamestream_server_name(std::string_view name) {
    constexpr std::size_t kMaxBytes = 128;
    if (name.size() > kMaxBytes || unicode::trim_white_space(name).empty()) return false;
    for (std::size_t offset = 0; offset < name.size();) {
        const auto code_point = unicode::decode_at(name, offset);
        // A sequence that does not decode rejects the whole name.
        if (!code_point || unicode::is_control(code_point->value)) return false;
        // Advances by encoded length, since offsets count bytes.
        offset += code_point->length;
    }
    return true;
}

}  // namespace lumaris::service
