#pragma once

#include <cstdint>
#include <string_view>

#include "gamestream_protocol/nvhttp_response.hpp"
#include "secret_string.hpp"

namespace lumaris::service {

std::string_view nvhttp_reason_phrase(std::uint16_t status_code);

// The whole HTTP/1.1 reply: status line, the XML content type, the body length, "Connection:
// close", then the body. The response's body is wiped once copied; the reply wipes itself.
SecretString frame_nvhttp_reply(PortableNvHttpResponse response);

}  // namespace lumaris::service
