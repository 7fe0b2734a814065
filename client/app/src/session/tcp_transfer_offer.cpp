/*
 * Asks the host for a same-LAN offer over the data channel and turns its JSON answer into a
 * checked offer. The request listens first, then sends, then starts a time limit; the listener and
 * the timer settle the same shared result, on which the coroutine waits. The parser separates
 * three outcomes: an offer, a refusal by the host, and a message that is not a usable answer,
 * after which the wait goes on.
 */
#include "session/tcp_transfer_offer.hpp"

#include <QObject>

#include "core/async_result.hpp"
#include "session/tcp_lan_candidates.hpp"

namespace lumaris::app {
namespace {

QString valueText(const nlohmann::json& value) {
    // A value that is not a string is shown as its JSON text, so an error of 5 reads "5" where
    // get<std::string> would throw.
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}

}  // namespace

std::optional<FileTransferResult<TcpTransferInfo>> parseTcpTransferInfo(std::string_view text) {
    // With exceptions off, malformed text parses to a discarded value, which the object check
    // below turns away.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || message.value("type", nlohmann::json()) != "tcp_transfer_info") return std::nullopt;
    // An error of null counts as no error, and the offer's other fields are then read.
    if (const auto error = message.find("error"); error != message.end() && !error->is_null()) {
        return std::unexpected(fileTransferFailure(valueText(*error)));
    }
    const auto token = message.find("token");
    const auto port = message.find("port");
    const auto addresses = message.find("addresses");
    if (token == message.end() || !token->is_string() || port == message.end() || !port->is_number_integer() ||
        addresses == message.end() || !addresses->is_array()) {
        return std::nullopt;
    }
    const auto number = port->get<std::int64_t>();
    // Checked at 64 bits before the cast: 65536 would otherwise wrap to port 0.
    if (number <= 0 || number > 65535) return std::nullopt;
    TcpTransferInfo info{QByteArray::fromStdString(token->get<std::string>()), static_cast<std::uint16_t>(number), {}};
    for (const auto& address : *addresses) {
        // The limit counts addresses kept, so duplicates and entries that are no literal do not
        // use it up.
        if (info.addresses.size() == kMaximumOfferedAddresses) break;
        const auto literal = address.is_string() ? canonicalAddressLiteral(valueText(address)) : std::nullopt;
        if (literal && !info.addresses.contains(*literal)) info.addresses << *literal;
    }
    return info;
}

QCoro::Task<FileTransferResult<TcpTransferInfo>> requestTcpTransferInfo(Clock& clock,
                                                                        std::shared_ptr<webrtc::DataChannel> channel) {
    const auto answer = std::make_shared<AsyncResult<FileTransferResult<TcpTransferInfo>>>();
    QObject listener;
    // Connected before the request is sent, so that a quick answer is not missed. The listener
    // lives in the coroutine's frame, and its end drops the connection; the lambda holds its own
    // share of the answer.
    QObject::connect(channel.get(), &webrtc::DataChannel::messageReceived, &listener,
                     [answer](const webrtc::DataChannelMessage& message) {
                         if (message.isBinary()) return;
                         if (auto parsed = parseTcpTransferInfo(message.text())) answer->settle(std::move(*parsed));
                     });
    const std::string request = nlohmann::json{{"type", "tcp_transfer_info"}}.dump();
    if (const auto sent = channel->send(std::string_view(request)); !sent) {
        co_return std::unexpected(fileTransferFailure(QString::fromStdString(sent.error().message())));
    }
    // Started only once the request has gone out; a failed send has already returned its own
    // error.
    const auto timer = clock.startTimer(kTcpOfferLimit, [answer] {
        answer->settle(std::unexpected(
            FileTransferError{FileTransferError::Kind::TimedOut, QStringLiteral("Same-LAN offer timed out")}));
    });
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto answered = AsyncResult<FileTransferResult<TcpTransferInfo>>::wait(answer);
    co_return co_await std::move(answered);
}

}  // namespace lumaris::app
