/*
 * Opens the way for the host's video to a receiver that has its own socket. Both refresh
 * coroutines look up the STUN server, obtain the receiver's reflexive address and pass it to
 * completeVideoReturnPath, which has the host punch first and the receiver second. Since the
 * session can move on during each wait, they check after it that the receiver is still the one in
 * use and otherwise stop quietly.
 */
#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_media_session.hpp"
#include "gamestream/internet_address_with_port.hpp"
#include "gamestream/ipv4_lookup.hpp"
#include "gamestream/method_channel_native_video_backend.hpp"

namespace lumaris::app {

// A dedicated video receiver reads on a socket of its own, whose public mapping the host has not
// seen: it learns its reflexive address, asks the host to punch towards it and punches back.
QCoro::Task<bool> GameStreamMediaSession::completeVideoReturnPath(std::function<bool()> isCurrent,
                                                                  std::optional<QString> reflexiveAddress,
                                                                  std::function<void()> punch) {
    // A missing address, such as after a STUN timeout, ends the attempt before the host is asked.
    if (!reflexiveAddress || reflexiveAddress->isEmpty() || !isCurrent()) co_return false;
    GameStreamControlQuery query;
    query.emplace_back(QStringLiteral("punchvideo"), *reflexiveAddress);
    const bool accepted = co_await requestHostPunch(std::move(query));
    // Asked again because the wait for the host may have outlasted the receiver; a host that
    // refused gets no punch either.
    if (!accepted || !isCurrent()) co_return false;
    punch();
    co_return true;
}

QCoro::Task<> GameStreamMediaSession::refreshVideoReceiverReturnPath(QHostAddress host,
                                                                     std::shared_ptr<GameStreamVideoReceiver> receiver,
                                                                     std::function<bool()> isCurrent) {
    const auto stillCurrent = [isCurrent, this, weak = std::weak_ptr(receiver)] {
        // isCurrent is asked first, so the session's member is read only if it agrees. A receiver
        // that was replaced fails the comparison even then.
        return isCurrent() && weak.lock() == videoReceiver_;
    };
    // A host on a private or local address is reached without a public mapping, so there is
    // nothing to open.
    if (!stillCurrent() || isPrivateOrLocalAddress(host.toString())) co_return;
    const QList<QHostAddress> servers = co_await lookupIpv4Addresses(clock_, stun_.host, kStunLookupLimit);
    if (servers.isEmpty() || !stillCurrent()) co_return;
    // This only queues the request on the worker; the answer is awaited on the next line, for a
    // limited time.
    receiver->requestReflexive(servers.first().toString());
    auto address = co_await receiver->reflexiveAddress();
    if (!stillCurrent()) co_return;
    // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries twice,
    // which released the receiver that the session still punched through.
    std::function<bool()> current = stillCurrent;
    // Holds the receiver itself, so it stays alive until the punch; if it was stopped meanwhile,
    // it drops the command.
    std::function<void()> punch = [receiver] { receiver->punch(); };
    if (co_await completeVideoReturnPath(std::move(current), std::move(address), std::move(punch))) {
        qCInfo(gameStreamSessionLog) << "Refreshed GameStream return path for dedicated video receiver";
    }
}

QCoro::Task<> GameStreamMediaSession::refreshNativeVideoReturnPath(
    QHostAddress host, std::shared_ptr<MethodChannelNativeVideoBackend> receiver, std::function<bool()> isCurrent) {
    const auto stillCurrent = [isCurrent, this, weak = std::weak_ptr(receiver)] {
        // The same check as for the dedicated receiver, but against the active native backend.
        return isCurrent() && weak.lock() == nativeActive_;
    };
    if (!stillCurrent() || isPrivateOrLocalAddress(host.toString())) co_return;
    const QList<QHostAddress> servers = co_await lookupIpv4Addresses(clock_, stun_.host, kStunLookupLimit);
    if (servers.isEmpty() || !stillCurrent()) co_return;
    auto address = co_await receiver->nativeReflexiveAddress(servers.first().toString());
    if (!stillCurrent()) co_return;
    std::function<bool()> current = stillCurrent;
    // The punch callback returns nothing that could be awaited, so the backend's own punch
    // operation is handed to work_.
    std::function<void()> punch = [this, receiver] { work_->track(receiver->punchNativeReceiver()); };
    co_await completeVideoReturnPath(std::move(current), std::move(address), std::move(punch));
}

}  // namespace lumaris::app
