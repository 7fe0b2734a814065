/*
 * Keeps a session's actor queue short by merging quality requests, since only the newest one needs
 * to run. Counting and folding are separate steps, so a caller can check the queue limit before it
 * changes anything.
 */
#include "gamestream_control_actor/queued_operations.hpp"

#include <algorithm>
#include <iterator>

namespace lumaris::service {

bool is_quality_operation(const GameStreamControlDisposition& disposition) {
    return std::holds_alternative<GameStreamControlDisposition::Quality>(disposition.kind);
}

std::size_t queued_operation_count_after_coalescing(const std::deque<QueuedActorOperation>& queued,
                                                    const GameStreamControlDisposition& incoming) {
    // Given a queue of display, quality, display, an incoming quality request counts 2 and an
    // incoming display request 3; the incoming one itself is not included.
    if (!is_quality_operation(incoming)) return queued.size();
    return static_cast<std::size_t>(std::ranges::count_if(
        queued, [](const QueuedActorOperation& operation) { return !is_quality_operation(operation.disposition); }));
}

void fold_queued_quality_requests(std::deque<QueuedActorOperation>& queued, QueuedActorOperation& incoming) {
    std::deque<QueuedActorOperation> kept;
    for (auto& operation : queued) {
        if (!is_quality_operation(operation.disposition)) {
            kept.push_back(std::move(operation));
            continue;
        }
        incoming.deferred_responses.push_back(DeferredQualityResponse{
            .sequence = operation.sequence,
            .protocol_version = std::get<GameStreamControlDisposition::Quality>(operation.disposition.kind).protocol,
            .source = operation.source,
            .source_route = operation.source_route,
        });
        // If queued 8 already holds 7, incoming 9 ends up with 8, 7.
        std::ranges::move(operation.deferred_responses, std::back_inserter(incoming.deferred_responses));
    }
    queued = std::move(kept);
}

}  // namespace lumaris::service
