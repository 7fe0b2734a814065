#pragma once

#include <string_view>

namespace lumaris::service {

// At most 128 bytes of UTF-8, something besides white space, and no control character anywhere.
bool is_valid_gamestream_server_name(std::string_view name);

}  // namespace lumaris::service
