/*
 * Sends one datagram with a single sendmsg, attaching an IP_PKTINFO control record when the caller
 * gives a route. Without a route the kernel chooses the source address. The message only points at
 * local and caller memory, which is enough because the call has finished with it on return.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include "gamestream/udp.hpp"

namespace lumaris::service::gamestream::udp {

std::expected<std::size_t, error_code> try_send_to(Socket& socket, std::span<const std::uint8_t> datagram,
                                                   const Endpoint& destination,
                                                   const std::optional<SourceRoute>& route) {
    iovec data{.iov_base = const_cast<std::uint8_t*>(datagram.data()), .iov_len = datagram.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(destination.data());
    message.msg_namelen = static_cast<socklen_t>(destination.size());
    message.msg_iov = &data;
    message.msg_iovlen = 1;

    // Declared outside the branch so that it still exists when sendmsg reads it. CMSG_SPACE
    // includes padding: on 64-bit Linux the 12-byte in_pktinfo takes 32 bytes here, while cmsg_len
    // below is 28.
    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    if (route) {
        if (!destination.address().is_v4()) return std::unexpected(make_error_code(UdpError::RequiresIpv4));
        if (!is_unicast(route->local_ip)) return std::unexpected(make_error_code(UdpError::InvalidSourceAddress));
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // CMSG_FIRSTHDR works from msg_control and msg_controllen, so both must be set first.
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        // No interface: routing picks it, and the datagram leaves from the pinned address.
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(route->local_ip.to_uint());
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }

    while (true) {
        const ssize_t sent = sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        // Interrupted before anything was sent, so repeating cannot duplicate the datagram.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(boost::asio::error::would_block);
        return std::unexpected(error_code(errno, boost::system::system_category()));
    }
}

}  // namespace lumaris::service::gamestream::udp
