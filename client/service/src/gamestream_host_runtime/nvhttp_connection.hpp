#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "gamestream_host_runtime/nvhttp_direct_control.hpp"
#include "gamestream_host_runtime/nvhttp_limits.hpp"
#include "gamestream_transport/portable_gamestream_transport.hpp"

namespace lumaris::service {

// Serves one accepted connection: the TLS handshake, one request head, the runtime's answer and
// the reply, each phase within its time limit; then the connection closes. A peer that fails
// the handshake gets no reply. `spoke` is set once the peer's first byte has arrived. Runs on
// the socket's executor, which must be a strand.
boost::asio::awaitable<void> serve_nvhttp_connection(boost::asio::ip::tcp::socket socket,
                                                     boost::asio::ip::tcp::endpoint peer,
                                                     std::shared_ptr<const PortableGameStreamTransport> transport,
                                                     std::weak_ptr<NvHttpDirectControl> runtime, std::uint64_t instance,
                                                     NvHttpTimeLimits limits, std::shared_ptr<std::atomic<bool>> spoke);

}  // namespace lumaris::service
