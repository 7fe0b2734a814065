/*
 * Builds the readable text of a transport set-up failure from its kind and stored detail. Wrapped
 * errors pass through as they are, the others gain a prefix naming the step that failed, and a
 * handshake failure also names the peer.
 */
#include "gamestream_transport/portable_gamestream_host_error.hpp"

#include <fmt/format.h>

#include <sstream>

namespace lumaris::service {

PortableGameStreamHostError PortableGameStreamHostError::tls_handshake(boost::asio::ip::tcp::endpoint peer,
                                                                       std::string reason) {
    PortableGameStreamHostError error(Kind::TlsHandshake, std::move(reason));
    // The constructor takes only kind and detail, so the peer is filled in here, the one place
    // that sets it.
    error.peer_ = peer;
    return error;
}

std::string PortableGameStreamHostError::message() const {
    switch (kind_) {
        case Kind::Backend:
        case Kind::CaptureRuntime:
            return detail_;
        case Kind::TlsIdentity:
            return "failed to create pinned GameStream TLS identity: " + detail_;
        case Kind::PortBlockBind:
            return "no complete GameStream TCP/UDP port block could be bound: " + detail_;
        case Kind::Accept:
            return "failed to accept a GameStream NVHTTP connection: " + detail_;
        case Kind::LocalAddress:
            return "failed to determine an advertisable local IPv4 address: " + detail_;
        case Kind::TlsHandshake: {
            std::ostringstream peer;
            if (peer_) peer << *peer_;
            return fmt::format("GameStream TLS handshake from {} failed: {}", peer.str(), detail_);
        }
    }
    // Every enumerator returns above; this covers a kind_ value outside the enum.
    return detail_;
}

// The transport also uses this for socket failures after a successful bind, so they too are
// reported as PortBlockBind.
PortableGameStreamHostError bind_io_error(const boost::system::error_code& error) {
    return PortableGameStreamHostError::port_block_bind(error.message());
}

}  // namespace lumaris::service
