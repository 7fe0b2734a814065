/*
 * Sends user input and requests for a fresh video frame (IDR) over the control channel, as long as
 * a socket with a committed path exists. trySendInput encodes and sends one input; sendInput
 * reduces its result to whether it was sent, and releaseInput uses it to let go of held keys and
 * buttons and then waits for the acknowledgements. requestIdr goes through idr_ with its own
 * message type, but takes its sequence from the same control_ as the inputs.
 */
#include <QtEndian>

#include "gamestream/gamestream_async_wait.hpp"
#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_media_session.hpp"

namespace lumaris::app {

std::expected<GameStreamMediaSession::InputSent, GameStreamError> GameStreamMediaSession::trySendInput(
    GsInputType type, const GsInputFields& fields) {
    if (path_.socket == nullptr || !path_.committed) return InputSent{};
    // The sequence is taken first: an input that is refused leaves a gap on the wire.
    QByteArray plaintext(1, '\x01');
    plaintext += control_.nextSequenceBytes();
    const auto payload = encodeGameStreamInput(type, fields);
    if (!payload) return std::unexpected(payload.error());
    // The outer result carries an encoding error; an empty inner one means there is nothing to
    // send for this input, which is no error.
    if (!*payload) return InputSent{};
    plaintext += **payload;
    const QVariant eventType = fields.value(QStringLiteral("eventType"));
    const bool reliable = gameStreamInputRequiresReliability(
        type, eventType.isValid() ? std::optional(eventType.toString()) : std::nullopt);
    // Only a reliable input gets a target, the name under which a newer input for the same key or
    // button can be told from an older one.
    const auto target = reliable ? gameStreamReliableInputTarget(type, fields) : std::nullopt;
    const auto sent = control_.trySend(plaintext, reliable, {}, target);
    if (!sent) return std::unexpected(sent.error());
    return InputSent{sent->sent, sent->receipt ? sent->receipt->acknowledged : nullptr};
}

std::expected<bool, GameStreamError> GameStreamMediaSession::sendInput(GsInputType type, const GsInputFields& fields) {
    const auto sent = trySendInput(type, fields);
    if (!sent) return std::unexpected(sent.error());
    return sent->sent;
}

QCoro::Task<bool> GameStreamMediaSession::releaseInput(GsHeldInput held) {
    bool allSent = true;
    std::vector<std::shared_ptr<AsyncResult<bool>>> acknowledgements;
    const auto release = [&](GsInputType type, const GsInputFields& fields) {
        const auto sent = trySendInput(type, fields);
        // The send has already happened here, so one failed release does not keep the remaining
        // ones from being tried.
        allSent = allSent && sent && sent->sent;
        if (sent && sent->acknowledgement) acknowledgements.push_back(sent->acknowledgement);
    };
    for (const int button : held.mouseButtons) {
        release(GsInputType::MouseButton, {{QStringLiteral("button"), button}, {QStringLiteral("pressed"), false}});
    }
    for (const int keyCode : held.keyCodes) {
        release(GsInputType::KeyUp, {{QStringLiteral("keyCode"), keyCode}, {QStringLiteral("modifiers"), 0}});
    }
    for (const auto& [gamepad, button] : held.gamepadButtons) {
        release(GsInputType::GamepadState, {{QStringLiteral("gamepadId"), gamepad},
                                            {QStringLiteral("eventType"), QStringLiteral("button")},
                                            {QStringLiteral("button"), button},
                                            {QStringLiteral("pressed"), false}});
    }
    // With no acknowledgement no callback would ever settle the result below, and the wait would
    // run to its limit and answer false.
    if (acknowledgements.empty()) co_return allSent;

    // Every acknowledgement within one shared limit; one that is missing at the limit counts false.
    const auto all = std::make_shared<AsyncResult<bool>>();
    // Shared, not local, because a callback may still run after the limit has passed and this
    // coroutine has ended.
    const auto remaining = std::make_shared<std::size_t>(acknowledgements.size());
    for (const auto& acknowledged : acknowledgements) {
        // The raw pointer avoids a cycle: a shared_ptr inside a callback that the result itself
        // stores would keep that result alive.
        acknowledged->settled().whenSet([all, remaining, settled = acknowledged.get()] {
            // One false settles the whole at once. The count still runs down to zero after that,
            // so the first settled value has to stand.
            if (!*settled->value()) all->settle(false);
            if (--*remaining == 0) all->settle(true);
        });
    }
    const bool acknowledgedAll = co_await awaitResultWithin(clock_, all, kReleaseLimit, false);
    co_return (allSent && acknowledgedAll);
}

QCoro::Task<std::optional<GameStreamIdrDispatch>> GameStreamMediaSession::requestIdr(QString reason) {
    if (path_.socket == nullptr || !path_.committed) co_return std::nullopt;
    const std::weak_ptr<int> lifetime = lifetime_;
    const GameStreamCurrency current = currency_;
    const auto dispatch = [this, lifetime, current](const QString& why) -> std::optional<GameStreamIdrDispatch> {
        // The lifetime is tested first, since the tests after it read members through this. The
        // copied currency ties the dispatch to the session that asked.
        if (lifetime.expired() || !current || !current() || path_.socket == nullptr || !path_.committed) {
            return std::nullopt;
        }
        QByteArray plaintext(1, '\x02');
        plaintext += control_.nextSequenceBytes();
        const auto sent = control_.trySend(plaintext, true);
        qCInfo(gameStreamSessionLog).noquote() << QStringLiteral("Requested IDR frame (%1)").arg(why);
        // The caller follows the request through its receipt, so a send without one counts as not
        // dispatched.
        if (!sent || !sent->sent || !sent->receipt) return std::nullopt;
        return GameStreamIdrDispatch{sent->receipt->transmitted, sent->receipt->acknowledged};
    };
    co_return co_await idr_.requestWithResult(std::move(reason), dispatch);
}

}  // namespace lumaris::app
