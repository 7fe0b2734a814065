/*
 * Drives untrusted text through target parsing, the query bounds and the launch checks of one
 * protocol core. Each stage trusts what the one before it promised, so the bounds are checked
 * again from outside before the query moves on to the core. A refusal is a normal result as long
 * as it is of the expected kind; a broken promise traps.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gamestream_protocol/nvhttp_target.hpp"
#include "gamestream_protocol/protocol_core.hpp"

// The input is parsed twice: as a whole request target and as the query of a /launch. A parsed
// query always meets its bounds, and the launch checks of the protocol core take any query
// without failing otherwise than with an invalid launch.
namespace {

using namespace lumaris::service;

// The session guard needs something that resets input; these resets do nothing and succeed.
class NoInput final : public GameStreamSessionInputReset {
public:
    std::expected<void, GameStreamBackendError> reset_input_for_session(GameStreamSessionId) override { return {}; }
    std::expected<void, GameStreamBackendError> reset_all_input() override { return {}; }
};

const std::shared_ptr<PortableGameStreamProtocolCore>& core() {
    // Built on first use and shared by all inputs of the process. A refused configuration traps at
    // once, since no input could be judged without a core.
    static const auto instance = [] {
        auto created =
            PortableGameStreamProtocolCore::create({.host_id = "host-1",
                                                    .hostname = "Fuzz",
                                                    .uniqueid = "host-1",
                                                    .encoder_name = "VideoToolbox",
                                                    .codecs = {GsVideoCodec::H264, GsVideoCodec::H265},
                                                    .https_port = 47989,
                                                    .local_ip = boost::asio::ip::make_address("192.0.2.1"),
                                                    .quality_control_version = 3},
                                                   GameStreamSessionGuard::with_limits(std::make_shared<NoInput>()));
        if (!created) __builtin_trap();
        return *created;
    }();
    return instance;
}

void check(std::string_view target) {
    auto request = parse_target(target);
    if (!request) return;
    if (!validate_query_map(request->query)) __builtin_trap();
    // Keys and values are summed here independently of the validator, so a validator that accepts
    // too much is caught as well.
    std::size_t total = 0;
    for (const auto& [key, value] : request->query) total += key.size() + value.size();
    if (request->query.size() > kMaxNvHttpQueryPairs || total > kMaxNvHttpQueryTotal) __builtin_trap();
    // The query is moved into the core, so every check that reads it has to come before this line.
    auto launch = core()->parse_launch(std::move(request->query));
    if (!launch) {
        if (launch.error().kind() != PortableGameStreamProtocolError::Kind::InvalidLaunchRequest) __builtin_trap();
        return;
    }
    const auto& stream = launch->stream;
    // A launch that was accepted must lie inside these inclusive ranges: 7680x4320 at 240 passes,
    // while a width of 7681 or a frame rate of 0 traps.
    if (stream.width < 1 || stream.width > 7680 || stream.height < 1 || stream.height > 4320 || stream.frame_rate < 1 ||
        stream.frame_rate > 240 || stream.bitrate_kbps < 1 || stream.bitrate_kbps > 200000 ||
        launch->launch_token.size() != 43) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check(input);
    // With the path supplied, mutations go straight into the query instead of having to find
    // /launch first.
    check("/launch?" + std::string(input));
    return 0;
}
