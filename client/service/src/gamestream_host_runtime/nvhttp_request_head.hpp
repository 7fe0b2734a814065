#pragma once

#include <expected>
#include <string_view>

#include "gamestream_protocol/nvhttp_request.hpp"
#include "gamestream_protocol/protocol_error.hpp"

namespace lumaris::service {

// Checks a whole request head (request line, headers and the blank line, nothing after it) and
// parses its target. Only "GET <target> HTTP/1.1" with exactly one Host header and no body is
// served.
std::expected<PortableNvHttpRequest, PortableGameStreamProtocolError> parse_nvhttp_request_head(std::string_view head);

}  // namespace lumaris::service
