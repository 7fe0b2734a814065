/*
 * Starts and stops the whole host runtime on its real port numbers and checks which port block it
 * ends up on when some are taken. The runtime's coroutines run on two threads that stay inside a
 * private namespace, while the test body stays outside, hands them work through await() and blocks
 * for the answer. Ports are taken by sockets made in that same namespace, since a socket elsewhere
 * would not collide with the runtime's.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "../transport_test_support.hpp"
#include "gamestream_host_runtime/host_runtime.hpp"
#include "synthetic_gamestream_backend.hpp"

// The host runtime's own ports in a namespace of the test's, where nothing else can hold them:
// one interface with 198.51.100.1 and the default route.
namespace lumaris::service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using testing_support::TestNetworkNamespace;

class NamespacedRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        auto network = TestNetworkNamespace::create();
        if (!network) GTEST_SKIP() << network.error();
        network_ = std::move(*network);
        if (!network_->add_default_interface("198.51.100.1/24"))
            GTEST_SKIP() << "cannot give the namespace an interface";
        // Every socket the runtime makes is made on these threads, inside the namespace.
        for (int k = 0; k < 2; ++k) {
            // The guard lasts as long as run(), and work_ keeps run() from returning while nothing
            // is queued. A thread that cannot enter runs nothing, so no socket can end up in the
            // wrong namespace.
            threads_.emplace_back([this] {
                const auto entered = network_->enter();
                if (entered) io_.run();
            });
        }
        runtime_ = PortableGameStreamHostRuntime::create(
            std::make_shared<testing_support::SyntheticGameStreamBackend>(),
            {.executor = io_.get_executor(), .blocking = blocking_.get_executor()}, {.stun = NoStunServer{}});
    }

    // GoogleTest calls this even when SetUp() skipped, so runtime_ may be null and threads_ empty.
    // The runtime is stopped first because stop() is a coroutine that needs the io threads still
    // running; only then are they told to end and joined.
    void TearDown() override {
        if (runtime_) (void)await(runtime_->stop());
        runtime_.reset();
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        blocking_.join();
    }

    template <typename T>
    T await(asio::awaitable<T> task) {
        // Call this from the test thread only: it blocks, and an io thread waiting here would be
        // missing from the pool that has to finish the task. An exception from the task is
        // rethrown by get().
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("hung");
        return future.get();
    }

    template <typename Socket>
    Socket held(std::uint16_t port) {
        const auto entered = network_->enter();
        if (!entered) throw std::runtime_error("cannot enter the namespace");
        return Socket(io_, {asio::ip::address_v4::any(), port});
    }

    std::unique_ptr<TestNetworkNamespace> network_;
    asio::io_context io_;
    // Declared after io_, and so destroyed before it, because the guard refers to that context.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    asio::thread_pool blocking_{1};
    std::shared_ptr<PortableGameStreamHostRuntime> runtime_;
};

TEST_F(NamespacedRuntime, AHeldPortMovesTheHostToTheNextWholeBlock) {
    // 47999 is block 0's control port, so every real port moves up by 1000 to block 1, while the
    // reported default port stays 47989.
    auto holder = held<udp::socket>(47999);
    const auto started = await(runtime_->start("Test Mac"));
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->port, 47989) << "viewers keep their default port";
    EXPECT_EQ(started->local_ip, asio::ip::make_address_v4("198.51.100.1"));
    EXPECT_EQ(started->addresses, (std::vector<tcp::endpoint>{{started->local_ip, 48989}}));
    EXPECT_EQ(started->video_candidates, (std::vector<udp::endpoint>{{started->local_ip, 48998}}));
    EXPECT_EQ(started->control_candidates, (std::vector<udp::endpoint>{{started->local_ip, 48999}}));
    EXPECT_EQ(started->audio_candidates, (std::vector<udp::endpoint>{{started->local_ip, 49000}}));
}

TEST_F(NamespacedRuntime, WithEveryBlockHeldTheStartFailsAndTriesAgainLater) {
    std::vector<udp::socket> holders;
    for (const auto& block : candidate_port_blocks()) holders.push_back(held<udp::socket>(block.audio_udp));
    const auto refused = await(runtime_->start("Test Mac"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "no complete GameStream TCP/UDP port block could be bound: Address already in use");

    // Closing the sockets frees every block, and the second start on the same runtime must then
    // get block 0, which shows that the refused start left nothing behind that prevents another.
    holders.clear();
    const auto started = await(runtime_->start("Test Mac"));
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->addresses.front().port(), 47989);
}

}  // namespace
}  // namespace lumaris::service
