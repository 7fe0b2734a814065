#include "gamestream_host_runtime/nvhttp_connection_places.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "media_test_support.hpp"
#include "support/nvhttp_test_host.hpp"
#include "support/tls_test_client.hpp"

namespace lumaris::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing_support::sleep_for;

// The listener gives a wait for an end up whenever shutdown or a new connection comes first, and
// at shutdown it waits for the ends of the connections it cancelled: an end that comes between
// two of its waits must wake the second, or the host's stop waits for ever.
TEST(NvHttpConnectionPlaces, AnEndBetweenTwoWaitsWakesTheSecond) {
    asio::io_context context;
    const auto transport = testing::loopback_nvhttp_transport(context);
    const auto strand = asio::make_strand(context);
    const auto places = std::make_shared<NvHttpConnectionPlaces>(strand);
    // A client that never speaks: its task waits for a first byte until it is cancelled.
    const testing::LoopbackConnection silent(transport->listener.local_endpoint().port());
    asio::ip::tcp::socket socket(asio::make_strand(context));
    asio::ip::tcp::endpoint peer;
    transport->listener.accept(socket, peer);
    places->spawn(std::move(socket), peer, transport, {}, 1, NvHttpTimeLimits{});

    std::optional<bool> woken;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            co_await (places->wait_for_an_end() || sleep_for(10ms));
            places->cancel_all();
            while (places->size() > 0) co_await sleep_for(1ms);
            const auto outcome = co_await (places->wait_for_an_end() || sleep_for(5s));
            woken = outcome.index() == 0;
        },
        asio::detached);
    context.run();

    EXPECT_EQ(woken, true) << "the end of the last connection was lost";
}

}  // namespace
}  // namespace lumaris::service
