#pragma once

namespace lumaris::app {

// The most monitors a host can report: as many displays as a machine can drive, and what our own
// host lists at most. A report beyond it is refused, not shown.
inline constexpr int kMaxHostMonitors = 32;

}  // namespace lumaris::app
