#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "gamestream_host_runtime/nvhttp_direct_control.hpp"
#include "gamestream_host_runtime/nvhttp_limits.hpp"
#include "gamestream_transport/portable_gamestream_transport.hpp"
#include "shutdown_signal.hpp"

namespace lumaris::service {

// The accept loop of a running host: serves at most 16 connections at a time, each on a strand
// of its own, at most 4 of them from one source address (a further one from it is closed at
// once); further connections wait in the listen backlog, and while one waits, a connection that
// has sent no byte yet gives its place up. Ends when shutdown is sent (or
// its sender goes), after cancelling every connection and waiting for them all. The transport's
// TCP listener is used by this loop alone.
boost::asio::awaitable<void> run_nvhttp_listener(std::weak_ptr<NvHttpDirectControl> runtime,
                                                 std::shared_ptr<PortableGameStreamTransport> transport,
                                                 std::uint64_t instance, ShutdownReceiver shutdown,
                                                 NvHttpTimeLimits limits = {});

}  // namespace lumaris::service
