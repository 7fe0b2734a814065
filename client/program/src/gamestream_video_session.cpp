/*
 * Supplies the two helpers behind session replacement: a byte signature that shows whether
 * parameter sets have changed, and the orderly end of a session away from the caller's thread.
 */
#include "gamestream_video_session.hpp"

namespace lumaris::program {

std::vector<std::uint8_t> parameterSetSignature(const std::vector<std::vector<std::uint8_t>>& parameterSets) {
    std::vector<std::uint8_t> signature;
    for (const auto& set : parameterSets) {
        // The length keeps the borders between sets: {1,2},{3} and {1},{2,3} hold the same bytes
        // but give different signatures.
        const auto length = static_cast<std::uint32_t>(set.size());
        signature.insert(signature.end(), {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                           std::uint8_t(length >> 8), std::uint8_t(length)});
        signature.insert(signature.end(), set.begin(), set.end());
    }
    return signature;
}

void retireGameStreamVideoSession(std::unique_ptr<GameStreamVideoSession> session, platform::Dispatch& dispatch,
                                  std::shared_ptr<GameStreamVideoSessionBudget> budget) {
    if (!session) return;
    const auto queue = dispatch.make_queue("com.kestrix.lumarisRemote.video.retire");
    // The task shares the budget, so the budget lives until the slot is returned, even if the
    // decoder is gone by then.
    queue->async([session = std::shared_ptr<GameStreamVideoSession>(std::move(session)), budget]() mutable {
        if (session->value) session->value->invalidate();
        // Dropping the session releases its output handler and with it the decoder reference.
        session.reset();
        budget->release();
    });
}

}  // namespace lumaris::program
