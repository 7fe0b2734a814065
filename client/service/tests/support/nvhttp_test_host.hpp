/*
 * Runs the NVHTTP listener over real TCP and TLS on loopback, with a small runtime double
 * answering its requests. The host builds a transport, a session guard and a protocol core, then
 * spawns the listener and starts two threads. A test gets a launch token from `issue`, sends
 * requests to `port`, and the double passes them to the protocol core or runs the launch itself.
 * Flags and counters on the double are atomic because the test sets and reads them while those
 * threads serve requests. Stopping sends shutdown first, then lets the threads run out of work and
 * joins them.
 */
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gamestream/random_bytes.hpp"
#include "gamestream_host_runtime/nvhttp_listener.hpp"
#include "gamestream_protocol/protocol_core.hpp"
#include "launch_test_support.hpp"

namespace lumaris::service::testing {

inline constexpr char kTestHostId[] = "host-1";

// Stands in for the host runtime behind the NVHTTP listener: server information and cancel
// through the protocol core, and a plain launch (parse, commit, reply) without media.
class NvHttpRuntimeDouble final : public NvHttpDirectControl {
public:
    NvHttpRuntimeDouble(std::shared_ptr<PortableGameStreamProtocolCore> core, std::uint64_t instance)
        : core_(std::move(core)), instance_(instance) {}

    boost::asio::awaitable<std::expected<PortableNvHttpResponse, std::string>> handle_direct_control(
        PortableNvHttpRequest request, boost::asio::ip::address peer_ip, std::uint64_t expected_instance) override {
        // Counted before the checks, so refused and held requests are included.
        ++requests;
        // A request meant for another instance is refused before `fail` or `hold` is looked at.
        if (expected_instance != instance_) co_return std::unexpected("portable GameStream host is not running");
        if (fail) co_return std::unexpected("runtime refused the request");
        // Parks the request so that a test can end it from outside. The tuple form delivers a
        // cancelled wait as an error code instead of an exception, which lets it be counted. A
        // wait that runs its full hour is not counted, and in both cases the code goes on to the
        // answer below.
        if (hold) {
            boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            const auto [error] = co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error) ++cancelled;
        }
        const NvHttpRequestOrigin origin = NvHttpDirectOrigin{peer_ip};
        if (request.endpoint != NvHttpEndpoint::Launch) co_return core_->handle_request(std::move(request), origin);
        co_return launch(std::move(request).into_parts().second, origin);
    }

    std::atomic<int> requests{0};
    std::atomic<int> cancelled{0};
    std::atomic<bool> fail{false};
    std::atomic<bool> hold{false};

private:
    // Follows a launch through parse, secrets, commit and publish. The first step that fails ends
    // it with an error response, so nothing is committed unless the query parsed and all the
    // random bytes were drawn.
    PortableNvHttpResponse launch(NvHttpQuery query, const NvHttpRequestOrigin& origin) {
        auto parameters = core_->parse_launch(std::move(query));
        if (!parameters) return launch_error_response(parameters.error());
        auto secrets = std::make_shared<SessionSecrets>();
        if (!random_bytes(secrets->video_key.mutable_span()) || !random_bytes(secrets->audio_key.mutable_span()) ||
            !random_bytes(secrets->iv.mutable_span())) {
            return launch_error_response(
                PortableGameStreamProtocolError::of(PortableGameStreamProtocolError::Kind::RandomFailed));
        }
        // The commit takes the parameters and secrets by move. Only what it returns can be
        // published, so the reply is built from the committed launch.
        auto committed = core_->commit_launch(prepare_launch(std::move(*parameters), origin, std::move(secrets)));
        if (!committed) return launch_error_response(committed.error());
        return core_->publish_launch(std::move(*committed)).second;
    }

    std::shared_ptr<PortableGameStreamProtocolCore> core_;
    std::uint64_t instance_;
};

// Accepts each input reset and does nothing, which gives the session guard the collaborator it
// needs without a real input device.
class NoInput final : public GameStreamSessionInputReset {
public:
    std::expected<void, GameStreamBackendError> reset_input_for_session(GameStreamSessionId) override { return {}; }
    std::expected<void, GameStreamBackendError> reset_all_input() override { return {}; }
};

// Only what the listener uses: a TCP listener on a free loopback port and a fresh TLS identity.
inline std::shared_ptr<PortableGameStreamTransport> loopback_nvhttp_transport(boost::asio::io_context& context) {
    // A new identity is made on each call, so a client has to take the certificate digest from the
    // host it talks to.
    auto identity = PortableTlsIdentity::generate();
    if (!identity) throw std::runtime_error("could not make a TLS identity");
    return std::make_shared<PortableGameStreamTransport>(PortableGameStreamTransport{
        .listener = boost::asio::ip::tcp::acceptor(context, {boost::asio::ip::address_v4::loopback(), 0}),
        .tls_identity = std::make_shared<const PortableTlsIdentity>(std::move(*identity)),
    });
}

// A running NVHTTP listener on 127.0.0.1 with a fresh TLS identity, served by two threads like
// the host's runtime.
class NvHttpTestHost {
public:
    static constexpr std::uint64_t kInstance = 7;

    // The transport comes first because the core needs its port, and the port and certificate
    // digest must be read before the transport is moved into the listener.
    explicit NvHttpTestHost(NvHttpTimeLimits limits = {}) {
        auto transport = loopback_nvhttp_transport(context_);
        port = transport->listener.local_endpoint().port();
        certificate_sha256 = transport->tls_identity->certificate_sha256();
        guard = GameStreamSessionGuard::with_limits(std::make_shared<NoInput>());
        auto created = PortableGameStreamProtocolCore::create({.host_id = kTestHostId,
                                                               .hostname = "Test Mac",
                                                               .uniqueid = kTestHostId,
                                                               .encoder_name = "VideoToolbox",
                                                               .codecs = {GsVideoCodec::H264, GsVideoCodec::H265},
                                                               .https_port = port,
                                                               .local_ip = boost::asio::ip::make_address("127.0.0.1"),
                                                               .quality_control_version = 3},
                                                              guard);
        if (!created) throw std::runtime_error("could not set the NVHTTP test host up");
        core = *created;
        runtime = std::make_shared<NvHttpRuntimeDouble>(core, kInstance);

        const auto strand = boost::asio::make_strand(context_);
        // The completion handler ignores the exception, so a listener that ends by throwing also
        // counts as finished for `stop`.
        boost::asio::co_spawn(
            strand, run_nvhttp_listener(runtime, std::move(transport), kInstance, shutdown_.subscribe(strand), limits),
            [this](std::exception_ptr) { listener_done_.set_value(); });
        // Threads start last, so no handler runs while the members above are still being set.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    NvHttpTestHost(const NvHttpTestHost&) = delete;
    NvHttpTestHost& operator=(const NvHttpTestHost&) = delete;
    ~NvHttpTestHost() { stop(); }

    // Sends shutdown; true when the listener ended within the bound.
    bool stop(std::chrono::seconds bound = std::chrono::seconds(10)) {
        // With the threads already joined, a repeated call returns the stored result. This lets a
        // test call `stop` itself before the destructor does.
        if (threads_.empty()) return stopped_in_time_;
        shutdown_.send(true);
        stopped_in_time_ = listener_finished_.wait_for(bound) == std::future_status::ready;
        // The work guard keeps `run` from returning while the context is idle, so it must go
        // before the joins. If the listener missed the bound, its pending work would still hold
        // the threads, and stopping the context releases them.
        work_.reset();
        if (!stopped_in_time_) context_.stop();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        return stopped_in_time_;
    }

    // Gives a launch token valid for 60 seconds of real time, or an empty string when the guard
    // refuses to issue one.
    std::string issue(const std::string& viewer) {
        auto admission = guard->issue_launch_admission(kTestHostId, viewer,
                                                       std::chrono::system_clock::now() + std::chrono::seconds(60));
        return admission ? std::string(admission->token.expose_secret()) : std::string();
    }

    std::uint16_t port = 0;
    std::string certificate_sha256;
    std::shared_ptr<GameStreamSessionGuard> guard;
    std::shared_ptr<PortableGameStreamProtocolCore> core;
    std::shared_ptr<NvHttpRuntimeDouble> runtime;

private:
    boost::asio::io_context context_;
    // Built from `context_`, as `listener_finished_` is from `listener_done_`, so each pair has to
    // keep its declaration order.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
    ShutdownSender shutdown_;
    std::promise<void> listener_done_;
    std::future<void> listener_finished_ = listener_done_.get_future();
    std::vector<std::thread> threads_;
    bool stopped_in_time_ = false;
};

}  // namespace lumaris::service::testing
