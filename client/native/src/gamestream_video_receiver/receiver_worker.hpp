#pragma once

#include <memory>

#include "gamestream/aes_gcm.hpp"

#include "gamestream_video_receiver/receiver_documents.hpp"
#include "gamestream_video_receiver/receiver_record.hpp"
#include "gamestream_video_receiver/receiver_socket.hpp"

namespace lumaris::native {

// The body of a receiver's thread: takes commands, punches, runs STUN transactions, filters,
// decrypts with `cipher` (keyed with the video key) and assembles video datagrams until the stop flag is set or the
// socket fails. On the way out it closes the socket, sets the stop flag, empties the output queue without counting,
// marks the receiver stopped and closes the command queue. Throws nothing.
void run_receiver_worker(ReceiverSocket socket, service::AesGcm cipher, const ReceiverConfig& config,
                         std::shared_ptr<ReceiverRecord> record) noexcept;

}  // namespace lumaris::native
