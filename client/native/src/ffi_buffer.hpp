#pragma once

#include <cstdint>
#include <span>

namespace lumaris::native {

// Copies bytes into a buffer that the caller releases with lumaris_free_buffer. out_length gets
// the byte count; no data gives 0 and null, more than fits an i32 (or no memory) -1 and null.
std::uint8_t* copy_to_c_buffer(std::span<const std::uint8_t> bytes, std::int32_t* out_length);

}  // namespace lumaris::native
