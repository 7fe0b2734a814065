#pragma once

#include <QByteArray>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/clock.hpp"
#include "data_channel.hpp"
#include "session/file_transfer_types.hpp"

namespace lumaris::app {

inline constexpr std::chrono::seconds kTcpOfferLimit{8};
// A host has a few network interfaces; the addresses an offer carries beyond these are ignored.
inline constexpr qsizetype kMaximumOfferedAddresses = 8;

// The host's same-LAN offer: a token that authorises one connection, its file server's port and
// its addresses.
struct TcpTransferInfo {
    QByteArray token;
    std::uint16_t port = 0;
    QStringList addresses;
};

// The offer a "tcp_transfer_info" answer on the file channel carries, with the first
// kMaximumOfferedAddresses distinct address literals of its list in their plain form (anything
// else in the list is left out); the refusal's text when it carries an `error`; nothing for a
// message of another type or shape.
std::optional<FileTransferResult<TcpTransferInfo>> parseTcpTransferInfo(std::string_view text);

// Asks the host on `channel` for a same-LAN offer and waits up to 8 s on `clock` for it. The
// channel's other listeners see every message as before.
QCoro::Task<FileTransferResult<TcpTransferInfo>> requestTcpTransferInfo(Clock& clock,
                                                                        std::shared_ptr<webrtc::DataChannel> channel);

}  // namespace lumaris::app
