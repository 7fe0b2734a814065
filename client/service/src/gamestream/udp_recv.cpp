/*
 * Receives single datagrams without blocking, with or without the local address they were sent to.
 * Both public functions go through one recvmsg wrapper; recv adds a control buffer and searches it
 * for the IP_PKTINFO record, which the kernel supplies only after enable_packet_info has been
 * called on the socket.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include "gamestream/udp.hpp"

namespace lumaris::service::gamestream::udp {

namespace {

constexpr std::size_t kControlSpace = 256;

struct RawReceive {
    std::size_t size = 0;
    Endpoint source;
    int flags = 0;
};

// One recvmsg without waiting; `control` may be empty.
std::expected<RawReceive, error_code> receive_message(Socket& socket, std::span<std::uint8_t> buffer,
                                                      std::span<unsigned char> control, msghdr& message) {
    sockaddr_storage sender{};
    iovec data{.iov_base = buffer.data(), .iov_len = buffer.size()};
    message = msghdr{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // An empty span means no metadata is wanted, as in try_receive_from.
    message.msg_control = control.empty() ? nullptr : control.data();
    message.msg_controllen = control.size();

    ssize_t got = 0;
    do {
        // A signal can interrupt the call before anything is received, so EINTR simply tries
        // again.
        got = recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(boost::asio::error::would_block);
        return std::unexpected(error_code(errno, boost::system::system_category()));
    }
    RawReceive received{.size = static_cast<std::size_t>(got), .flags = message.msg_flags};
    // The kernel has set msg_namelen to the sender address's real length. The copy is bounded by
    // the local storage, and resize then tells the endpoint how much of it is valid.
    std::memcpy(received.source.data(), &sender, std::min<std::size_t>(message.msg_namelen, sizeof sender));
    received.source.resize(message.msg_namelen);
    // The header points into this frame; callers read only the control area after return.
    message.msg_name = nullptr;
    message.msg_iov = nullptr;
    return received;
}

}  // namespace

std::expected<SourcedDatagram, error_code> try_receive_from(Socket& socket, std::span<std::uint8_t> buffer) {
    msghdr message{};
    const auto received = receive_message(socket, buffer, {}, message);
    if (!received) return std::unexpected(received.error());
    // A datagram longer than the buffer is still returned here, cut to the buffer's size and
    // flagged, whereas recv refuses it.
    return SourcedDatagram{
        .size = received->size, .source = received->source, .truncated = (received->flags & MSG_TRUNC) != 0};
}

namespace platform {

std::expected<ReceivedDatagram, error_code> recv(Socket& socket, std::span<std::uint8_t> buffer) {
    // The alignment is needed because the CMSG macros read cmsghdr structures directly from this
    // array.
    alignas(cmsghdr) std::array<unsigned char, kControlSpace> control{};
    msghdr message{};
    const auto received = receive_message(socket, buffer, control, message);
    if (!received) return std::unexpected(received.error());
    // MSG_TRUNC means payload was cut off and MSG_CTRUNC that control data was; with the latter
    // the route record could be missing or incomplete.
    if (received->flags & (MSG_TRUNC | MSG_CTRUNC))
        return std::unexpected(make_error_code(UdpError::TruncatedDatagram));
    if (!received->source.address().is_v4()) return std::unexpected(make_error_code(UdpError::RequiresIpv4));

    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
        // CMSG_LEN covers the header and payload without trailing padding, so an exact match
        // ensures that the copy below reads a whole in_pktinfo.
        if (header->cmsg_len != CMSG_LEN(sizeof(in_pktinfo))) {
            return std::unexpected(make_error_code(UdpError::InvalidPacketInfoLength));
        }
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        // ipi_addr is the destination in the packet's IP header, in network order. It becomes the
        // route's local_ip, which try_send_to can later pin as the source of a reply, hence the
        // unicast check.
        const address_v4 destination(ntohl(info.ipi_addr.s_addr));
        if (!is_unicast(destination)) return std::unexpected(make_error_code(UdpError::InvalidUnicastDestination));
        return ReceivedDatagram{
            .size = received->size,
            .source = received->source,
            .route =
                SourceRoute{.local_ip = destination, .interface_index = static_cast<std::uint32_t>(info.ipi_ifindex)},
        };
    }
    return std::unexpected(make_error_code(UdpError::SourceMetadataMissing));
}

}  // namespace platform

}  // namespace lumaris::service::gamestream::udp
