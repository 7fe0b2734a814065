#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gamestream_video_codec.hpp"
#include "gamestream_video_session_budget.hpp"
#include "serial_queue.hpp"
#include "video_decompression.hpp"

namespace lumaris::program {

// One live decompression session of a decoder, with what it was made from. Its output handler
// holds the decoder weakly and names the session by `serial`.
struct GameStreamVideoSession {
    std::unique_ptr<platform::DecompressionSession> value;
    std::shared_ptr<const platform::VideoFormatDescription> description;
    GameStreamVideoCodec codec = GameStreamVideoCodec::h264;
    std::vector<std::uint8_t> signature;
    std::uint64_t serial = 0;
};

// Each parameter set in order, as its length in 4 bytes big-endian followed by its bytes.
std::vector<std::uint8_t> parameterSetSignature(const std::vector<std::vector<std::uint8_t>>& parameterSets);

// Invalidates the session on a queue of its own and then frees its slot of the budget, so that
// a slot is free only once its session is gone. Returns at once.
void retireGameStreamVideoSession(std::unique_ptr<GameStreamVideoSession> session, platform::Dispatch& dispatch,
                                  std::shared_ptr<GameStreamVideoSessionBudget> budget);

}  // namespace lumaris::program
