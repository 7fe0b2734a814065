#pragma once

#include <cstdint>

// Status codes of the library's internal macOS capture and input layers.
namespace lumaris::native::macos {

inline constexpr std::int32_t kPosted = 0;
inline constexpr std::int32_t kNotSpecialKey = 1;
inline constexpr std::int32_t kInvalidArgument = -21001;
inline constexpr std::int32_t kAllocationFailed = -21008;
inline constexpr std::int32_t kNotTrusted = -21010;
inline constexpr std::int32_t kUnsupported = -21011;
inline constexpr std::int32_t kEventFailed = -21012;

}  // namespace lumaris::native::macos
