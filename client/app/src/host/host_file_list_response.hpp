#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/host_file_listing.hpp"

namespace lumaris::app {

// The largest control message the file service sends: the data channel refuses one over 64 KiB.
inline constexpr std::size_t kFileMessageLimit = 61'440;

// A listing's "list_response" as the texts to send in order, each at most `limit` bytes (an entry
// too large for that goes alone). A listing that fits is one message, as it always was; a longer
// one is cut into parts, each a "list_response" of the next entries with `more` true but the last,
// which completes it. A viewer that knows no parts takes the first as the whole listing: its head,
// directories first.
std::vector<std::string> listResponseTexts(const std::optional<std::string>& requestId, const std::string& path,
                                           const std::vector<HostFileEntry>& entries,
                                           std::size_t limit = kFileMessageLimit);

}  // namespace lumaris::app
