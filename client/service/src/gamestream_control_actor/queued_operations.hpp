#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "gamestream/source_route.hpp"
#include "gamestream_control_dispatch/control_disposition.hpp"
#include "gamestream_input_event.hpp"

namespace lumaris::service {

// Per session: actor operations queued after quality requests were folded, and input
// operations running or queued. A request beyond either bound is refused, not queued.
inline constexpr std::size_t kMaxQueuedActorOperations = 16;
inline constexpr std::size_t kMaxPendingInputOperations = 128;

// A quality request that a newer one superseded while both were queued; it is answered, in
// its own protocol version, when the operation that absorbed it completes.
struct DeferredQualityResponse {
    std::uint32_t sequence = 0;
    GameStreamQualityProtocol protocol_version = GameStreamQualityProtocol::V1;
    boost::asio::ip::udp::endpoint source;
    std::optional<SourceRoute> source_route;
};

// Work for the host runtime's handler: a quality, display or terminate request.
struct QueuedActorOperation {
    GameStreamControlDisposition disposition;
    std::uint32_t sequence = 0;
    boost::asio::ip::udp::endpoint source;
    std::optional<SourceRoute> source_route;
    std::vector<DeferredQualityResponse> deferred_responses;
};

// One input event for the platform backend.
struct QueuedInputOperation {
    GameStreamInputEvent event;
    std::uint32_t sequence = 0;
    boost::asio::ip::udp::endpoint source;
    std::optional<SourceRoute> source_route;
};

bool is_quality_operation(const GameStreamControlDisposition& disposition);

// How many operations stay queued once `incoming` is added: a new quality request absorbs
// every queued one.
std::size_t queued_operation_count_after_coalescing(const std::deque<QueuedActorOperation>& queued,
                                                    const GameStreamControlDisposition& incoming);

// Folds every queued quality request into a new one (its own folded requests flattened after
// it), keeping the order of everything else.
void fold_queued_quality_requests(std::deque<QueuedActorOperation>& queued, QueuedActorOperation& incoming);

}  // namespace lumaris::service
