/*
 * Learns the public address of each media socket from a STUN server and asks the host to punch
 * towards it, so that a return path can open. shareReflexiveEndpoints resolves the server, probes
 * audio, control and video side by side, and puts the answers into one query, which
 * requestHostPunch sends as a control call. The caller must already have started the generation at
 * the share gate, or nothing is shared.
 */
#include <QStringList>

#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_media_session.hpp"
#include "gamestream/ipv4_lookup.hpp"

namespace lumaris::app {

QCoro::Task<bool> GameStreamMediaSession::shareReflexiveEndpoints(std::int64_t generation, QHostAddress host,
                                                                  std::function<bool()> isCurrent) {
    // A host on the local network needs no return path.
    if (!isCurrent() || !shareGate_.holds(generation) || isPrivateOrLocalAddress(host.toString())) co_return false;
    // Asked again after the lookup, the probes and the reply, since the gate can be cancelled or
    // move to a newer generation while this coroutine is suspended.
    const auto stillSharing = [this, generation, isCurrent] { return isCurrent() && shareGate_.holds(generation); };

    const QList<QHostAddress> servers = co_await lookupIpv4Addresses(clock_, stun_.host, kStunLookupLimit);
    // A receiver of its own may have taken video meanwhile; it shares its own endpoint later.
    if (servers.isEmpty() || !stillSharing() || !sockets_.video || !sockets_.audio || !sockets_.control) {
        co_return false;
    }
    const QHostAddress server = servers.first();
    // All three at once; each socket's reader hands its probe the answer.
    auto audio = audioProbe_.discover(clock_, *sockets_.audio, server, stun_.port);
    auto control = controlProbe_.discover(clock_, *sockets_.control, server, stun_.port);
    auto video = videoProbe_.discover(clock_, *sockets_.video, server, stun_.port);
    const auto audioFound = co_await std::move(audio);
    const auto controlFound = co_await std::move(control);
    const auto videoFound = co_await std::move(video);

    GameStreamControlQuery query;
    for (const auto& [key, found] :
         {std::pair{QStringLiteral("punchvideo"), videoFound}, std::pair{QStringLiteral("punchaudio"), audioFound},
          std::pair{QStringLiteral("punchcontrol"), controlFound}}) {
        // A socket without an answer is left out: if only video and control are found, the query
        // holds punchvideo and punchcontrol, and the request still goes out.
        if (found) query.emplace_back(key, found->wireFormat());
    }
    if (query.empty() || !stillSharing()) {
        qCInfo(gameStreamSessionLog) << "No reflexive endpoints discovered; host stays one-way";
        co_return false;
    }
    QStringList endpoints;
    for (const auto& [key, value] : query) endpoints.append(value);
    qCInfo(gameStreamSessionLog).noquote() << QStringLiteral("Viewer reflexive endpoints: ") + endpoints.join(u", ");
    const bool accepted = co_await requestHostPunch(std::move(query));
    // An acceptance counts only for the generation that asked; if another took over during the
    // request, the answer is false.
    co_return (accepted && stillSharing());
}

QCoro::Task<bool> GameStreamMediaSession::requestHostPunch(GameStreamControlQuery query) {
    // The local copy keeps the callable alive across the co_await even if hostRequest_ is replaced
    // meanwhile.
    const GameStreamHostRequest request = hostRequest_;
    if (!request) co_return false;
    GameStreamControlCall call{.path = QStringLiteral("/punch"), .timeout = kPunchRequestLimit, .parameters = query};
    const auto reply = co_await request(std::move(call));
    if (reply && reply->statusCode == 200) {
        qCInfo(gameStreamSessionLog) << "Host accepted the return-path punch request";
        co_return true;
    }
    if (reply) {
        qCInfo(gameStreamSessionLog).noquote()
            << QStringLiteral("Host did not accept the punch request (%1)").arg(reply->statusCode);
        co_return false;
    }
    // A timeout leaves open whether the host acted on the request, so it answers true like an
    // acceptance; other errors answer false.
    if (reply.error().kind == GameStreamErrorKind::Timeout) {
        qCInfo(gameStreamSessionLog).noquote()
            << QStringLiteral("Punch response timed out; retrying UDP route once: ") + reply.error().message;
        co_return true;
    }
    qCInfo(gameStreamSessionLog).noquote() << QStringLiteral("Punch request failed: ") + reply.error().message;
    co_return false;
}

}  // namespace lumaris::app
