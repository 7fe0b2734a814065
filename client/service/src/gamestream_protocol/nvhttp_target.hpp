#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "gamestream_protocol/nvhttp_request.hpp"
#include "gamestream_protocol/protocol_error.hpp"

namespace lumaris::service {

inline constexpr std::size_t kMaxNvHttpQueryText = 8192;
inline constexpr std::size_t kMaxNvHttpQueryPairs = 16;
inline constexpr std::size_t kMaxNvHttpQueryKey = 64;
inline constexpr std::size_t kMaxNvHttpQueryValue = 2048;
inline constexpr std::size_t kMaxNvHttpQueryTotal = 8192;

// The endpoint a path names, compared exactly; "/pair" is refused as legacy pairing and any
// other path as unsupported.
std::expected<NvHttpEndpoint, PortableGameStreamProtocolError> nvhttp_endpoint_for_path(std::string_view path);

// The endpoint and decoded query of a request target ("/launch?uniqueid=..."). Paths match
// exactly; "/pair" is refused as legacy pairing.
std::expected<PortableNvHttpRequest, PortableGameStreamProtocolError> parse_target(std::string_view target);

// The bounds of a decoded query: at most 16 pairs, keys of 1 to 64 letters, digits, "_" and
// "-", values of at most 2048 bytes of UTF-8 without control characters, 8192 bytes in all.
std::expected<void, PortableGameStreamProtocolError> validate_query_map(const NvHttpQuery& query);

}  // namespace lumaris::service
