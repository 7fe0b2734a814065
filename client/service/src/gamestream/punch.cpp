/*
 * Turns a viewer's comma-separated endpoint lists into addresses and sends STUN Binding Requests
 * to them from the matching media sockets. Text passes from the query through the list, address
 * and port parsers, which skip what they cannot use, so a bad entry costs only itself. The
 * resulting targets then move into a detached coroutine that owns everything it touches. That
 * coroutine awaits its sends one after another, and a failed send does not stop the rounds.
 */
#include "gamestream/punch.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <exception>

#include "ascii_text.hpp"
#include "gamestream/stun_message.hpp"
#include "native_log.hpp"

namespace lumaris::service::gamestream::punch {

namespace {

constexpr char kLogTarget[] = "lumaris_service::gamestream";
constexpr int kRounds = 5;
constexpr std::chrono::milliseconds kRoundPause(50);

// The whole text must be a decimal number that fits 16 bits: "47998" parses, while "47998x",
// "65536" and an empty text give nullopt. Zero passes here and is dropped by parse_punch_list.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

std::optional<Endpoint> parse_socket_address(std::string_view text) {
    boost::system::error_code error;
    if (text.starts_with('[')) {
        // For "[::1]:5000" the match is at 4, so the address is the 3 characters from 1 and the
        // port starts at 6. The leading bracket means a match is at least at 1, so close - 1
        // cannot wrap.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto address = boost::asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), error);
        const auto port = parse_port(text.substr(close + 2));
        if (error || !port) return std::nullopt;
        return Endpoint(address, *port);
    }
    // An IPv6 address without brackets is refused: "::1:5000" splits at its last colon, and "::1"
    // is not an IPv4 address.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), error);
    const auto port = parse_port(text.substr(colon + 1));
    if (error || !port) return std::nullopt;
    return Endpoint(address, *port);
}

std::string debug_list(const std::vector<Endpoint>& endpoints) {
    std::string text = "[";
    for (std::size_t k = 0; k < endpoints.size(); ++k) {
        if (k > 0) text += ", ";
        text += udp::endpoint_text(endpoints[k]);
    }
    return text + "]";
}

// The parameters are taken by value because the task outlives its caller: the coroutine frame
// holds the shared sockets and the targets across each suspension.
boost::asio::awaitable<void> punch_rounds(std::array<udp::SharedUdpSocket, 3> sockets, ViewerPunchTargets targets,
                                          std::optional<SourceRoute> route) {
    // The order has to match that of `sockets`, since one index picks both. The pointers stay
    // valid because `targets` lives in the same coroutine frame.
    const std::array<const std::vector<Endpoint>*, 3> lists = {&targets.video, &targets.audio, &targets.control};
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t channel = 0; channel < lists.size(); ++channel) {
            for (const auto& target : *lists[channel]) {
                const auto id = stun::new_transaction_id();
                // Without an id only this target's turn is lost; the next round tries it again.
                if (!id) continue;
                const auto request = stun::binding_request(*id);
                const auto sent = co_await udp::send_to(sockets[channel], request, target, route);
                if (!sent) {
                    log::debug(kLogTarget, "GameStream punch to {} failed: {}", udp::endpoint_text(target),
                               sent.error().message());
                }
            }
        }
        // No pause follows the last round, so five rounds contain four pauses, about 200 ms plus
        // the time spent sending.
        if (round + 1 < kRounds) {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kRoundPause);
            // The error arrives as a value instead of an exception, so a cancelled timer ends the
            // task quietly, without the summary below.
            if (const auto [error] = co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                error) {
                co_return;
            }
        }
    }
    // The summary lists the targets aimed at, whether or not their sends succeeded.
    log::info(kLogTarget, "GameStream punched toward viewer endpoints (video={}, audio={}, control={})",
              debug_list(targets.video), debug_list(targets.audio), debug_list(targets.control));
}

}  // namespace

std::vector<Endpoint> parse_punch_list(std::string_view text) {
    std::vector<Endpoint> endpoints;
    while (endpoints.size() < kMaxTargetsPerChannel) {
        const auto comma = text.find(',');
        const auto piece = trim_ascii_space(text.substr(0, comma));
        if (const auto endpoint = parse_socket_address(piece);
            endpoint && endpoint->port() != 0 && !endpoint->address().is_unspecified()) {
            endpoints.push_back(*endpoint);
        }
        // With no comma left, the piece above was the whole remainder. A trailing comma leaves an
        // empty text, which fails to parse and ends the loop here.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return endpoints;
}

ViewerPunchTargets parse_viewer_punch_targets(const QueryParameters& query) {
    const auto list = [&query](std::string_view key) {
        const auto found = query.find(key);
        return found == query.end() ? std::vector<Endpoint>{} : parse_punch_list(found->second);
    };
    return {.video = list("punchvideo"), .audio = list("punchaudio"), .control = list("punchcontrol")};
}

void spawn_punches_with_source(udp::SharedUdpSocket video, udp::SharedUdpSocket audio, udp::SharedUdpSocket control,
                               ViewerPunchTargets targets, std::optional<SourceRoute> route) {
    if (targets.empty()) return;
    // Read in its own statement because `video` is moved from in the call below, where the order
    // of evaluating arguments is not fixed. The video socket must be non-null whenever there is a
    // target, even one for another channel.
    const auto executor = video->socket().get_executor();
    boost::asio::co_spawn(
        executor, punch_rounds({std::move(video), std::move(audio), std::move(control)}, std::move(targets), route),
        [](const std::exception_ptr& failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                log::debug(kLogTarget, "GameStream punch task ended early: {}", error.what());
            }
        });
}

}  // namespace lumaris::service::gamestream::punch
