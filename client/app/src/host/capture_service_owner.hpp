#pragma once

#include <QString>

#include <expected>

namespace lumaris::app {

// Whether the TCP listener that loopback connections to `port` reach belongs to this user, as
// the kernel records the owner of each socket (/proc/net/tcp and tcp6). Only then may the
// user's credentials be sent to it; what the peer says about itself proves nothing. The error is
// the text to refuse with.
std::expected<void, QString> verifyCaptureServiceOwner(quint16 port);

// The same test over the given socket tables' text, for the user `uid`.
std::expected<void, QString> verifyLoopbackListenerOwner(quint16 port, unsigned uid, const QByteArray& tcpTable,
                                                         const QByteArray& tcp6Table);

}  // namespace lumaris::app
