/*
 * Declares the one error type that the transport's set-up steps return inside std::expected. Named
 * factories fix the kind and take the detail text, callers branch on the kind, and the full
 * sentence is put together only when message() is called.
 */
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>

namespace lumaris::service {

// Failures of the GameStream host's transport set-up. The backend and capture-runtime variants
// carry the wrapped error's own text.
class PortableGameStreamHostError {
public:
    // message() picks its wording by this value, so a new kind needs a case there as well as a
    // factory here.
    enum class Kind { Backend, CaptureRuntime, TlsIdentity, PortBlockBind, Accept, LocalAddress, TlsHandshake };

    static PortableGameStreamHostError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
    static PortableGameStreamHostError capture_runtime(std::string text) {
        return {Kind::CaptureRuntime, std::move(text)};
    }
    static PortableGameStreamHostError tls_identity(std::string detail) {
        return {Kind::TlsIdentity, std::move(detail)};
    }
    static PortableGameStreamHostError port_block_bind(std::string detail) {
        return {Kind::PortBlockBind, std::move(detail)};
    }
    static PortableGameStreamHostError accept(std::string detail) { return {Kind::Accept, std::move(detail)}; }
    static PortableGameStreamHostError local_address(std::string detail) {
        return {Kind::LocalAddress, std::move(detail)};
    }
    static PortableGameStreamHostError tls_handshake(boost::asio::ip::tcp::endpoint peer, std::string reason);

    Kind kind() const { return kind_; }
    std::string message() const;

private:
    // Private, so that errors come from the factories; not explicit, because the factories return
    // a braced kind and text.
    PortableGameStreamHostError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    // Holds the reason alone; message() adds the prefix, so callers should not put it in
    // themselves.
    std::string detail_;
    // Empty for every kind except TlsHandshake.
    std::optional<boost::asio::ip::tcp::endpoint> peer_;
};

// No port block could be bound because of this I/O error.
PortableGameStreamHostError bind_io_error(const boost::system::error_code& error);

}  // namespace lumaris::service
