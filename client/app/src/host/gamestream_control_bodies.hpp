#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "host/host_monitor_selection.hpp"

namespace lumaris::app {

// The longest body a relayed NVHTTP answer may carry, in UTF-8 bytes.
inline constexpr qsizetype kMaxRelayedControlBodyBytes = 65'536;

// The XML documents host mode answers relayed NVHTTP requests with, each on one line without a
// trailing newline.
QString gameStreamControlUnavailableBody(int statusCode);
QString gameStreamControlTooLargeBody();
// `count` and `index`, then the display of a recorded selection: `display_id`, `width`, `height`.
QString gameStreamMonitorsBody(int count, int index, const std::optional<GameStreamDisplaySelection>& selection);

}  // namespace lumaris::app
