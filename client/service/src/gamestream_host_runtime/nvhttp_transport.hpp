#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "gamestream_transport/portable_tls_identity.hpp"

namespace lumaris::service {

// What the NVHTTP listener uses of a bound host transport: its TCP listener, which only the
// listener touches, and the TLS identity that every handshake borrows.
struct NvHttpTransport {
    boost::asio::ip::tcp::acceptor listener;
    PortableTlsIdentity tls_identity;
};

}  // namespace lumaris::service
