#pragma once

#include <string>
#include <string_view>

namespace lumaris::service {

// "&", "<", ">", the double quote and the apostrophe as XML entities.
std::string xml_escape(std::string_view text);

// The encoder name as the server information shows it: trimmed of white space, without control
// characters, at most 128 characters. A byte that is not UTF-8 becomes U+FFFD, so the reply
// stays well-formed.
std::string sanitize_encoder_name(std::string_view name);

}  // namespace lumaris::service
