/*
 * Exercises the GameStream protocol core together with a real session guard: configuration rules,
 * server information, launch parsing and commit, cancel, cleanup and stopping everything. The
 * fixture supplies a manual clock, scripted randomness and a backend that records input resets, so
 * ids and failures are under the test's control. A launch runs in a fixed order: the guard issues
 * a token, the query is parsed, the launch is prepared with keys and committed, and publishing
 * then turns the result into runtime material and a reply. Core and guard both follow the session,
 * so tests check the replies of the one and the state of the other.
 */
#include "gamestream_protocol/protocol_core.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "gamestream_protocol/nvhttp_target.hpp"
#include "support/launch_test_support.hpp"
#include "support/manual_clock.hpp"

namespace lumaris::service {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using ProtocolKind = PortableGameStreamProtocolError::Kind;

constexpr char kHost[] = "host-1";
// Response bodies start with this prolog directly followed by the root element, with no line break
// between them.
const std::string kProlog = R"(<?xml version="1.0" encoding="utf-8"?>)";

// Stands in for the input side of the host. A reset is recorded before the failure flag is looked
// at, so tests can also count attempts that failed.
class RecordingBackend final : public GameStreamSessionInputReset {
public:
    std::expected<void, GameStreamBackendError> reset_input_for_session(GameStreamSessionId session_id) override {
        session_resets.push_back(session_id);
        if (fail_session_reset) return std::unexpected(GameStreamBackendError::input_injection_failed("session"));
        return {};
    }
    std::expected<void, GameStreamBackendError> reset_all_input() override {
        ++all_resets;
        if (fail_all_reset) return std::unexpected(GameStreamBackendError::input_injection_failed("all"));
        return {};
    }

    std::vector<GameStreamSessionId> session_resets;
    int all_resets = 0;
    bool fail_session_reset = false;
    bool fail_all_reset = false;
};

// A configuration that is accepted as it stands, so a test can change one field and blame the
// outcome on it. The host name has outer spaces and an ampersand on purpose: the spaces must be
// trimmed and the ampersand escaped in XML.
PortableGameStreamProtocolConfig base_config() {
    return {.host_id = kHost,
            .hostname = " Lumaris & Co ",
            .uniqueid = kHost,
            .encoder_name = "VideoToolbox H.264",
            .codecs = {GsVideoCodec::H264, GsVideoCodec::H265},
            .display_width = 2560,
            .display_height = 1440,
            .https_port = 48989,
            .local_ip = make_address("192.168.1.20"),
            .quality_control_version = 3};
}

// Sixteen consecutive values, so 0x10 gives 0x10 to 0x1f. The starts used below, 0x10, 0x40 and
// 0x70, give ranges that do not overlap, so a swapped key or IV shows up in the reply.
SecretBytes<16> bytes_from(std::uint8_t first) {
    SecretBytes<16> bytes;
    for (std::size_t i = 0; i < 16; ++i) bytes.mutable_span()[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    // Base64 needs four characters for every three bytes begun, and EVP_EncodeBlock writes a
    // terminating zero after them. For 16 bytes that is 4 * 6 + 1 = 25, and dropping the zero
    // leaves 24.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.pop_back();
    return text;
}

// The text goes through parse_target, so tests write values percent-encoded, such as %20 for a
// space. The path is only a carrier: the endpoint is set separately by the caller. Text that does
// not parse fails the test and gives an empty query.
NvHttpQuery query_of(std::string_view query_text) {
    auto request = parse_target("/serverinfo?" + std::string(query_text));
    EXPECT_TRUE(request) << query_text;
    return request ? std::move(request->query) : NvHttpQuery();
}

// Launches come from this address unless a test says otherwise, and a direct cancel has to come
// from the same one.
const NvHttpRequestOrigin kLan = NvHttpDirectOrigin{make_address("192.168.1.50")};

struct CoreFixture {
    explicit CoreFixture(PortableGameStreamProtocolConfig config = base_config()) {
        // The random source captures this, so the fixture has to stay where it was constructed; a
        // copy's guard would still draw from the original.
        guard = GameStreamSessionGuard::with_limits(
            backend, {.clock = clock, .random = [this](std::span<std::uint8_t> buffer) { return draw(buffer); }});
        auto created = PortableGameStreamProtocolCore::create(std::move(config), guard, clock);
        EXPECT_TRUE(created) << created.error().message();
        core = *created;
    }

    // Serves all randomness of the guard. A request for four bytes is treated as a session id, and
    // one of another size gets a filler pattern.
    std::expected<void, CryptoError> draw(std::span<std::uint8_t> buffer) {
        // Throws instead of returning an error, which lets a test break an operation halfway
        // through.
        if (throw_on_draw) throw std::runtime_error("randomness broke down");
        if (buffer.size() == 4) {
            // The counter moves on even when a queued id replaces its value. Queued ids are used
            // first, in order, and may repeat, which is how a test gets the same id twice.
            std::uint32_t id = next_id++;
            if (!session_ids.empty()) {
                id = session_ids.front();
                session_ids.pop_front();
            }
            // The id is written high byte first: 4242 = 0x1092 becomes 00 00 10 92, and the guard
            // reads it back as 4242.
            for (int i = 0; i < 4; ++i) buffer[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
            return {};
        }
        ++draws;
        // The first four bytes hold the draw count, low byte first, and the others hold their own
        // position. Draw 1 begins 01 00 00 00 04 05, draw 2 begins 02 00 00 00 04 05, so
        // successive draws differ.
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<std::uint8_t>(i < 4 ? draws >> (8 * i) : i);
        return {};
    }

    // The admission lasts 60 s on the manual clock, which no test here moves, so it does not run
    // out. If issuing fails, the test fails and the token is empty.
    std::string issue(const std::string& viewer) {
        auto admission = guard->issue_launch_admission(kHost, viewer, clock->wall_now() + 60s);
        EXPECT_TRUE(admission) << admission.error().message();
        return admission ? std::string(admission->token.expose_secret()) : std::string();
    }

    // The extra text is appended as it is, so it has to bring its own leading ampersand.
    std::string launch_query(const std::string& viewer, const std::string& token, const std::string& extra = "") {
        return "hostid=" + std::string(kHost) + "&uniqueid=" + viewer + "&launch_token=" + token + extra;
    }

    // Takes a launch through parsing, preparation and commit with known keys. An error from
    // parsing is returned in the same type as one from the commit, so callers check both alike.
    std::expected<CommittedGameStreamSession, PortableGameStreamProtocolError> commit(
        const std::string& viewer, const std::string& token, const NvHttpRequestOrigin& origin = kLan,
        const std::string& extra = "") {
        auto parameters = core->parse_launch(query_of(launch_query(viewer, token, extra)));
        if (!parameters) return std::unexpected(parameters.error());
        auto secrets = std::make_shared<SessionSecrets>();
        secrets->video_key = bytes_from(0x10);
        secrets->audio_key = bytes_from(0x40);
        secrets->iv = bytes_from(0x70);
        return core->commit_launch(testing::prepare_launch(std::move(*parameters), origin, std::move(secrets)));
    }

    // For tests where the launch itself is not in question: it issues a fresh token and commits
    // it. A failure is reported and yields an empty session, and the test goes on.
    CommittedGameStreamSession launch(const std::string& viewer, const NvHttpRequestOrigin& origin = kLan) {
        auto committed = commit(viewer, issue(viewer), origin);
        EXPECT_TRUE(committed) << committed.error().message();
        return committed ? std::move(*committed) : CommittedGameStreamSession{};
    }

    std::string serverinfo(const std::string& query_text = "") {
        return std::string(
            core->handle_request({.query = query_of(query_text), .endpoint = NvHttpEndpoint::ServerInfo}, kLan).body());
    }

    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::deque<std::uint32_t> session_ids;
    std::uint32_t next_id = 1000;
    std::uint32_t draws = 0;
    bool throw_on_draw = false;
    std::shared_ptr<GameStreamSessionGuard> guard;
    std::shared_ptr<PortableGameStreamProtocolCore> core;
};

// The value check comes first because reading the error of a successful result is undefined.
// ASSERT leaves only this helper, so the calling test continues after a failure.
template <typename T>
void expect_kind(const std::expected<T, PortableGameStreamProtocolError>& result, ProtocolKind kind) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kind) << result.error().message();
}

TEST(ProtocolConfig, RefusesValuesOutOfTheirRules) {
    // Each case spoils one rule of a configuration that is otherwise accepted. The blank host name
    // includes an ideographic space, so trimming has to know more than ASCII. The C1 control is
    // well-formed UTF-8, so checking the encoding alone would let it through.
    const struct {
        const char* name;
        std::function<void(PortableGameStreamProtocolConfig&)> change;
    } cases[] = {
        {"width without height", [](auto& c) { c.display_height.reset(); }},
        {"zero width", [](auto& c) { c.display_width = 0; }},
        {"width 7681", [](auto& c) { c.display_width = 7681; }},
        {"height 4321", [](auto& c) { c.display_height = 4321; }},
        {"host id with a space", [](auto& c) { c.host_id = "host 1"; }},
        {"empty unique id", [](auto& c) { c.uniqueid = ""; }},
        {"unique id of 129", [](auto& c) { c.uniqueid = std::string(129, 'u'); }},
        {"blank host name", [](auto& c) { c.hostname = " \xe3\x80\x80\t"; }},
        {"host name of 129 bytes", [](auto& c) { c.hostname = std::string(129, 'h'); }},
        {"host name with a control", [](auto& c) { c.hostname = "mac\x1b"; }},
        {"host name with a C1 control", [](auto& c) { c.hostname = "mac\xc2\x9f"; }},
        {"host name not UTF-8", [](auto& c) { c.hostname = "mac\xff"; }},
        {"unspecified IPv4", [](auto& c) { c.local_ip = make_address("0.0.0.0"); }},
        {"unspecified IPv6", [](auto& c) { c.local_ip = make_address("::"); }},
        {"multicast IPv4", [](auto& c) { c.local_ip = make_address("239.1.2.3"); }},
        {"multicast IPv6", [](auto& c) { c.local_ip = make_address("ff02::1"); }},
        {"port 0", [](auto& c) { c.https_port = 0; }},
        {"no codecs", [](auto& c) { c.codecs.clear(); }},
        {"quality version 0", [](auto& c) { c.quality_control_version = 0; }},
        {"quality version 4", [](auto& c) { c.quality_control_version = 4; }},
    };
    auto guard = GameStreamSessionGuard::with_limits(std::make_shared<RecordingBackend>());
    for (const auto& c : cases) {
        auto config = base_config();
        c.change(config);
        const auto created = PortableGameStreamProtocolCore::create(std::move(config), guard);
        // All refusals share one message, so the case name is what tells a failing case apart.
        ASSERT_FALSE(created) << c.name;
        EXPECT_EQ(created.error().message(), "invalid portable GameStream protocol configuration");
    }
}

TEST(ProtocolConfig, NormalisesNamesAndCodecs) {
    auto config = base_config();
    config.display_width.reset();
    config.display_height.reset();
    // The control character is dropped from the encoder name, where the same kind of character in
    // a host name makes the whole configuration invalid.
    config.encoder_name = " \x01VT\t";
    // The repeated codec is removed and the order of first appearance is kept, so H265 stays in
    // front.
    config.codecs = {GsVideoCodec::H265, GsVideoCodec::H264, GsVideoCodec::H265};
    CoreFixture f(config);
    EXPECT_EQ(f.core->config().hostname, "Lumaris & Co");
    EXPECT_EQ(f.core->config().encoder_name, "VT");
    EXPECT_EQ(f.core->config().codecs, (std::vector{GsVideoCodec::H265, GsVideoCodec::H264}));
}

TEST(ServerInformation, ExactBodyForAViewerWithoutAdmission) {
    CoreFixture f;
    // The configured display size is missing from the body because the viewer is not paired. The
    // codec value 257 is 1 for H.264 plus 256 for H.265, and 8294400 is 3840 * 2160.
    EXPECT_EQ(f.serverinfo(), kProlog +
                                  "<root status_code=\"200\">\n"
                                  "    <hostname>Lumaris &amp; Co</hostname>\n"
                                  "    <uniqueid>host-1</uniqueid>\n"
                                  "    <PairStatus>0</PairStatus>\n"
                                  "    <appversion>7.1.0</appversion>\n"
                                  "    <state>SUNSHINE_STATE_IDLE</state>\n"
                                  "    <currentgame>0</currentgame>\n"
                                  "    <ServerCodecModeSupport>257</ServerCodecModeSupport>\n"
                                  "    <EncoderName>VideoToolbox H.264</EncoderName>\n"
                                  "    <QualityControlVersion>3</QualityControlVersion>\n"
                                  "    <InputProtocolVersion>2</InputProtocolVersion>\n"
                                  "    <MaxLumaPixelsHEVC>8294400</MaxLumaPixelsHEVC>\n"
                                  "    <HttpsPort>48989</HttpsPort>\n"
                                  "    <ExternalPort>48989</ExternalPort>\n"
                                  "    <mac>00:00:00:00:00:00</mac>\n"
                                  "    <LocalIP>192.168.1.20</LocalIP>\n"
                                  "</root>");
}

TEST(ServerInformation, PairedWhileTheAdmissionIsUnspentThenBusy) {
    CoreFixture f;
    const std::string token = f.issue("viewer-a");
    // With a valid token the display size appears, placed between the quality and input version
    // lines.
    const std::string paired = f.serverinfo(f.launch_query("viewer-a", token));
    EXPECT_NE(paired.find("<PairStatus>1</PairStatus>\n"), std::string::npos);
    EXPECT_NE(paired.find("<QualityControlVersion>3</QualityControlVersion>\n"
                          "    <DisplayWidth>2560</DisplayWidth>\n"
                          "    <DisplayHeight>1440</DisplayHeight>\n"
                          "    <InputProtocolVersion>"),
              std::string::npos);
    // The check spends nothing.
    EXPECT_TRUE(*f.guard->launch_admission_is_valid(kHost, "viewer-a", token));
    // Another viewer's name, another host's id or a malformed token is not paired.
    for (const std::string& query :
         {f.launch_query("viewer-b", token), "hostid=host-2&uniqueid=viewer-a&launch_token=" + token,
          f.launch_query("viewer-a", token.substr(1))}) {
        EXPECT_NE(f.serverinfo(query).find("<PairStatus>0</PairStatus>"), std::string::npos) << query;
    }

    ASSERT_TRUE(f.commit("viewer-a", token));
    // The commit spent the token, so the same query that was paired before no longer is, and the
    // display size goes with it.
    const std::string busy = f.serverinfo(f.launch_query("viewer-a", token));
    EXPECT_NE(busy.find("<PairStatus>0</PairStatus>"), std::string::npos);
    EXPECT_NE(busy.find("<state>SUNSHINE_STATE_BUSY</state>"), std::string::npos);
    EXPECT_EQ(busy.find("DisplayWidth"), std::string::npos);
}

TEST(ServerInformation, CodecFlagsAndOptionalLines) {
    // Codec flags add up: 1 for H.264, 256 for H.265 and 512 for AV1, so all three give 769. The
    // HEVC pixel limit is 0 without H.265, and the quality line appears from version 2 on.
    const struct {
        std::vector<GsVideoCodec> codecs;
        std::uint8_t quality_version;
        const char* modes;
        const char* hevc_pixels;
        bool quality_line;
    } cases[] = {
        {{GsVideoCodec::H264}, 1, "1", "0", false},
        {{GsVideoCodec::H264, GsVideoCodec::H265}, 2, "257", "8294400", true},
        {{GsVideoCodec::H264, GsVideoCodec::H265, GsVideoCodec::AV1}, 3, "769", "8294400", true},
        {{GsVideoCodec::AV1}, 1, "512", "0", false},
    };
    for (const auto& c : cases) {
        auto config = base_config();
        config.codecs = c.codecs;
        config.quality_control_version = c.quality_version;
        config.display_width.reset();
        config.display_height.reset();
        CoreFixture f(config);
        const std::string token = f.issue("viewer-a");
        const std::string body = f.serverinfo(f.launch_query("viewer-a", token));
        EXPECT_NE(body.find(std::string("<ServerCodecModeSupport>") + c.modes + "<"), std::string::npos) << c.modes;
        EXPECT_NE(body.find(std::string("<MaxLumaPixelsHEVC>") + c.hevc_pixels + "<"), std::string::npos) << c.modes;
        EXPECT_EQ(body.find("QualityControlVersion") != std::string::npos, c.quality_line) << c.modes;
        // Paired, but without a known display size.
        EXPECT_NE(body.find("<PairStatus>1</PairStatus>"), std::string::npos);
        EXPECT_EQ(body.find("DisplayWidth"), std::string::npos);
    }
}

TEST(ServerInformation, RelayedRequestsMustNameTheRelayedViewer) {
    CoreFixture f;
    // The relay states which viewer it speaks for, and the query's uniqueid has to match. A query
    // without one is refused too, in the form that belongs to the endpoint.
    const NvHttpRequestOrigin relay = NvHttpRelayOrigin{"viewer-a"};
    const auto ask = [&](std::string_view query_text, NvHttpEndpoint endpoint) {
        return f.core->handle_request({.query = query_of(query_text), .endpoint = endpoint}, relay);
    };
    EXPECT_EQ(ask("", NvHttpEndpoint::ServerInfo).body(), unauthorized_response(NvHttpEndpoint::ServerInfo).body());
    EXPECT_EQ(ask("uniqueid=viewer-b", NvHttpEndpoint::Cancel).body(),
              unauthorized_response(NvHttpEndpoint::Cancel).body());
    EXPECT_EQ(ask("uniqueid=viewer-b", NvHttpEndpoint::Punch).body(),
              unauthorized_response(NvHttpEndpoint::Punch).body());
    // Naming the right viewer is enough to be answered here; the query carries neither a host id
    // nor a token.
    const auto allowed = ask("uniqueid=viewer-a", NvHttpEndpoint::ServerInfo);
    EXPECT_EQ(allowed.status_code(), 200);
    // Launch and punch are the runtime's.
    const auto launch = f.core->handle_request({.query = query_of(""), .endpoint = NvHttpEndpoint::Launch}, kLan);
    EXPECT_EQ(launch.status_code(), 503);
    EXPECT_EQ(launch.body(),
              error_response(PortableGameStreamProtocolError::of(ProtocolKind::RuntimeSetupRequired)).body());
}

// One launch query with its expected result. The codecs and quality version describe the host, and
// the options are compared only if the launch is accepted.
struct LaunchCase {
    const char* name;
    std::string extra;                                 // appended to a valid launch query
    std::optional<GameStreamStreamParameters> stream;  // none: refused
    GameStreamLaunchOptions options = {};
    std::vector<GsVideoCodec> codecs = {GsVideoCodec::H264, GsVideoCodec::H265};
    std::uint8_t quality_version = 3;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LaunchCase. Without it, a failure would print the parameter in a generic form instead of by
// name.
void PrintTo(const LaunchCase& launch_case, std::ostream* out) {
    *out << launch_case.name;
}

// What a launch gets when it names neither mode, bitrate nor codec.
constexpr GameStreamStreamParameters kDefaultStream{1920, 1080, 60, 20000, GsVideoCodec::H264};

GameStreamStreamParameters stream_with(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       std::uint32_t bitrate, GsVideoCodec codec = GsVideoCodec::H264) {
    return {width, height, fps, bitrate, codec};
}

GameStreamLaunchOptions quality(std::uint8_t version, std::uint8_t dimensions) {
    GameStreamLaunchOptions options;
    options.quality_protocol = version;
    options.quality_dimensions = dimensions;
    return options;
}

// A bad mode, bitrate or codec refuses the launch, while a bad quality version falls back to 1 and
// a flag other than exactly 1 counts as off. Numbers must not wrap: 4294967296 would become 0 in
// 32 bits, and 258 would become 2 in a byte. Spaces are trimmed around codec, quality and flag
// values but not in the mode. Version 2 switches dimensions on by itself, while version 3 needs
// its own parameter and a codec other than AV1. A version 2 host answers a request for 3 with 1,
// not 2.
const LaunchCase kLaunchCases[] = {
    {"defaults", "", kDefaultStream},
    {"mode_and_bitrate", "&mode=3840x2160x120&bitrate=80000", stream_with(3840, 2160, 120, 80000)},
    {"plus_signs_are_accepted", "&mode=%2B1280x720x%2B30&bitrate=%2B5000", stream_with(1280, 720, 30, 5000)},
    {"largest_bounds", "&mode=7680x4320x240&bitrate=200000", stream_with(7680, 4320, 240, 200000)},
    {"two_mode_parts", "&mode=1920x1080", {}},
    {"four_mode_parts", "&mode=1920x1080x60x1", {}},
    {"upper_case_separator", "&mode=1920X1080X60", {}},
    {"spaces_are_not_trimmed_from_mode", "&mode=%201920x1080x60", {}},
    {"minus_sign", "&bitrate=-1", {}},
    {"overflowing_width", "&mode=4294967296x1080x60", {}},
    {"zero_width", "&mode=0x1080x60", {}},
    {"zero_frame_rate", "&mode=1920x1080x0", {}},
    {"zero_bitrate", "&bitrate=0", {}},
    {"width_7681", "&mode=7681x1080x60", {}},
    {"height_4321", "&mode=1920x4321x60", {}},
    {"frame_rate_241", "&mode=1920x1080x241", {}},
    {"bitrate_200001", "&bitrate=200001", {}},
    {"empty_bitrate", "&bitrate=", {}},
    {"hevc_in_capitals", "&codec=HEVC", stream_with(1920, 1080, 60, 20000, GsVideoCodec::H265)},
    {"hex_code_with_spaces", "&codec=%200x100%20", stream_with(1920, 1080, 60, 20000, GsVideoCodec::H265)},
    {"h264_by_number", "&codec=1", kDefaultStream},
    {"h264_by_hex", "&codec=0x01", kDefaultStream},
    {"av1_without_host_support", "&codec=av1", {}},
    {"av1_with_host_support",
     "&codec=512",
     stream_with(1920, 1080, 60, 20000, GsVideoCodec::AV1),
     {},
     {GsVideoCodec::H264, GsVideoCodec::AV1}},
    {"h265_on_an_h264_host", "&codec=h265", {}, {}, {GsVideoCodec::H264}},
    {"empty_codec", "&codec=", {}},
    {"unknown_codec", "&codec=vp9", {}},
    {"quality_2", "&qualityprotocol=2", kDefaultStream, quality(2, 1)},
    {"quality_3_without_dimensions", "&qualityprotocol=%203", kDefaultStream, quality(3, 0)},
    {"quality_3_with_dimensions", "&qualityprotocol=3&qualitydimensions=1%20", kDefaultStream, quality(3, 1)},
    {"quality_3_with_av1_has_no_dimensions",
     "&qualityprotocol=3&qualitydimensions=1&codec=av1",
     stream_with(1920, 1080, 60, 20000, GsVideoCodec::AV1),
     quality(3, 0),
     {GsVideoCodec::AV1}},
    {"quality_3_on_a_version_1_host",
     "&qualityprotocol=3&qualitydimensions=1",
     kDefaultStream,
     quality(1, 0),
     {GsVideoCodec::H264},
     1},
    {"quality_3_on_a_version_2_host", "&qualityprotocol=3", kDefaultStream, quality(1, 0), {GsVideoCodec::H264}, 2},
    {"quality_4", "&qualityprotocol=4", kDefaultStream, quality(1, 0)},
    {"quality_unparseable", "&qualityprotocol=two", kDefaultStream, quality(1, 0)},
    {"quality_overflowing", "&qualityprotocol=258", kDefaultStream, quality(1, 0)},
    {"flags",
     "&fec=1%20&fecmb=1&cursorprotocol=%E2%80%831&localcursor=1",
     kDefaultStream,
     {.fec = 1, .fec_multi_block = 1, .cursor_protocol = 1, .local_cursor = 1}},
    {"flags_are_exactly_one", "&fec=true&fecmb=yes&cursorprotocol=11&localcursor=0", kDefaultStream},
};

class LaunchCases : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchCases, ParseAsSpecified) {
    const auto& c = GetParam();
    auto config = base_config();
    config.codecs = c.codecs;
    config.quality_control_version = c.quality_version;
    CoreFixture f(config);
    // No guard issued this token. Parsing looks only at its form, so 43 allowed characters are
    // enough.
    const std::string token(43, 'T');
    auto parsed = f.core->parse_launch(query_of(f.launch_query("viewer-a", token, c.extra)));
    // A refused launch has no parameters to compare, so the case ends here.
    if (!c.stream) {
        expect_kind(parsed, ProtocolKind::InvalidLaunchRequest);
        return;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->stream, *c.stream);
    EXPECT_EQ(parsed->options, c.options);
    EXPECT_EQ(parsed->host_id, kHost);
    EXPECT_EQ(parsed->viewer_id, "viewer-a");
    EXPECT_EQ(parsed->launch_token.view(), token);
}

// The case names become test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Launches, LaunchCases, ::testing::ValuesIn(kLaunchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchParsing, IdentityAndTokenMustBeWellFormed) {
    CoreFixture f;
    const std::string token(43, 'T');
    // In turn: no host id, no unique id, no token, a space in the host id, a unique id of 129
    // characters, a token of 44, and a token of the right length 43 that ends in a plus sign.
    for (const std::string& query :
         {"uniqueid=v&launch_token=" + token, "hostid=h&launch_token=" + token, std::string("hostid=h&uniqueid=v"),
          "hostid=h%20x&uniqueid=v&launch_token=" + token,
          "hostid=h&uniqueid=" + std::string(129, 'v') + "&launch_token=" + token,
          "hostid=h&uniqueid=v&launch_token=" + token + "A",
          "hostid=h&uniqueid=v&launch_token=" + token.substr(1) + "+"}) {
        expect_kind(f.core->parse_launch(query_of(query)), ProtocolKind::InvalidLaunchRequest);
    }
}

TEST(Launch, CommitPublishesTheKeysAndSpendsTheToken) {
    CoreFixture f;
    // Fixes the id so that the exact reply body can be written out below.
    f.session_ids = {4242};
    const std::string token = f.issue("viewer-a");
    auto committed = f.commit("viewer-a", token, kLan, "&mode=1280x720x30&bitrate=8000&codec=hevc&qualityprotocol=2");
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(committed->session_id, 4242u);
    EXPECT_EQ(committed->cursor_in_video, 0);
    // The caller sets this between commit and publish. Publishing consumes the session and writes
    // the value into the reply, so a later change would not show up there.
    committed->cursor_in_video = 1;
    // Copied out first, because the session is moved away in the next step and the capability is
    // needed for comparison and for stopping.
    const auto capability = committed->capability;

    auto [material, reply] = f.core->publish_launch(std::move(*committed));
    EXPECT_EQ(material.session_id, 4242u);
    EXPECT_EQ(material.capability, capability);
    EXPECT_EQ(material.stream, stream_with(1280, 720, 30, 8000, GsVideoCodec::H265));
    EXPECT_EQ(material.options, quality(2, 1));
    EXPECT_EQ(reply.status_code(), 200);
    // The port of the session URL is fixed, whatever port the host serves NVHTTP on.
    EXPECT_EQ(reply.body(), kProlog +
                                "<root status_code=\"200\">\n"
                                "    <sessionUrl>rtsp://192.168.1.20:48010/stream</sessionUrl>\n"
                                "    <gamesession>4242</gamesession>\n"
                                "    <sessionkey>" +
                                base64(bytes_from(0x10).span()) +
                                "</sessionkey>\n"
                                "    <audiokey>" +
                                base64(bytes_from(0x40).span()) +
                                "</audiokey>\n"
                                "    <iv>" +
                                base64(bytes_from(0x70).span()) +
                                "</iv>\n"
                                "    <codec>h265</codec>\n"
                                "    <width>1280</width>\n"
                                "    <height>720</height>\n"
                                "    <fps>30</fps>\n"
                                "    <bitrate>8000</bitrate>\n"
                                "    <cursorinvideo>1</cursorinvideo>\n"
                                "    <qualityprotocol>2</qualityprotocol>\n"
                                "</root>");
    EXPECT_EQ(base64(bytes_from(0x10).span()).size(), 24u);

    // The token launched once; the second use is refused as not authorised, with nothing recorded.
    f.guard->stop_session(*capability);
    f.core->cleanup_runtime_material(material);
    const auto again = f.commit("viewer-a", token);
    expect_kind(again, ProtocolKind::LaunchNotAuthorized);
    EXPECT_EQ(launch_error_response(again.error()).status_code(), 401);
    EXPECT_NE(f.serverinfo().find("SUNSHINE_STATE_IDLE"), std::string::npos);
}

TEST(Launch, ReplyWithoutQualityLineForVersionOne) {
    CoreFixture f;
    auto [material, reply] = f.core->publish_launch(f.launch("viewer-a"));
    EXPECT_EQ(reply.body().find("qualityprotocol"), std::string::npos);
    // The quality line would come after the cursor line, so ending right there shows that nothing
    // was added.
    EXPECT_TRUE(reply.body().ends_with("<cursorinvideo>0</cursorinvideo>\n</root>"));
    EXPECT_NE(reply.body().find("<codec>h264</codec>"), std::string::npos);
}

TEST(Launch, AViewerWithAnActiveSessionIsRefusedAndTheFirstSessionStays) {
    CoreFixture f;
    const auto first = f.launch("viewer-a");
    // The second token is fresh and unspent, so the active session is the only thing in the way.
    const std::string second_token = f.issue("viewer-a");
    const auto second = f.commit("viewer-a", second_token);
    expect_kind(second, ProtocolKind::ViewerAlreadyActive);
    EXPECT_EQ(
        launch_error_response(second.error()).body(),
        kProlog +
            R"(<root status_code="503"><gamesession>0</gamesession><error>Viewer already has an active session</error></root>)");
    // Nothing was spent or stopped.
    EXPECT_TRUE(*f.guard->launch_admission_is_valid(kHost, "viewer-a", second_token));
    // The guard still answers for the first session's capability, which shows that the session is
    // alive.
    EXPECT_TRUE(f.guard->udp_peer(*first.capability, first.session_id));
}

TEST(Launch, OtherGuardRefusalsAreWrapped) {
    CoreFixture f;
    // Four sessions fill the guard. They need four different viewers, because one viewer cannot
    // hold two sessions.
    for (const char* viewer : {"a", "b", "c", "d"}) f.launch(viewer);
    const auto fifth = f.commit("e", f.issue("e"));
    expect_kind(fifth, ProtocolKind::SessionGuard);
    EXPECT_EQ(fifth.error().message(), "GameStream active-session registry is full");
    // Refusals map to different statuses: 400 here, 503 for a viewer already active and 401 for a
    // spent token.
    EXPECT_EQ(launch_error_response(fifth.error()).status_code(), 400);
}

TEST(Cancel, OnlyFromTheLaunchingAddressOrTheRelayedViewer) {
    CoreFixture f;
    const std::string token = f.issue("viewer-a");
    const auto session = f.commit("viewer-a", token);
    ASSERT_TRUE(session);
    const std::string cancel_query = f.launch_query("viewer-a", token);
    const auto cancel = [&](const NvHttpRequestOrigin& origin, const std::string& query_text) {
        return f.core->handle_request({.query = query_of(query_text), .endpoint = NvHttpEndpoint::Cancel}, origin);
    };
    const std::string refused = std::string(unauthorized_response(NvHttpEndpoint::Cancel).body());
    EXPECT_EQ(cancel(NvHttpDirectOrigin{make_address("192.168.1.51")}, cancel_query).body(), refused);
    // The IPv4-mapped form of the launching address does not count as the same address.
    EXPECT_EQ(cancel(NvHttpDirectOrigin{make_address("::ffff:192.168.1.50")}, cancel_query).body(), refused);
    EXPECT_EQ(cancel(NvHttpRelayOrigin{"viewer-b"}, cancel_query).body(), refused);
    EXPECT_EQ(cancel(kLan, "hostid=host-2&uniqueid=viewer-a&launch_token=" + token).body(), refused);
    // The made-up token has the right length, so it is refused for belonging to no session and not
    // for its form.
    EXPECT_EQ(cancel(kLan, f.launch_query("viewer-a", std::string(43, 'x'))).body(), refused);
    EXPECT_TRUE(*f.core->owns_active_session(query_of(cancel_query), kLan));
    EXPECT_FALSE(*f.core->owns_active_session(query_of(cancel_query), NvHttpRelayOrigin{"viewer-b"}));
    // None of the refused attempts got as far as releasing the session's input.
    EXPECT_TRUE(f.backend->session_resets.empty());

    // The session was launched from the local network, yet the relay may cancel it because it
    // speaks for the same viewer.
    const auto accepted = cancel(NvHttpRelayOrigin{"viewer-a"}, cancel_query);
    EXPECT_EQ(accepted.status_code(), 200);
    EXPECT_EQ(accepted.body(), kProlog + R"(<root status_code="200"><cancel>1</cancel></root>)");
    EXPECT_EQ(f.backend->session_resets, std::vector<GameStreamSessionId>{session->session_id});
    EXPECT_FALSE(*f.core->owns_active_session(query_of(cancel_query), kLan));
    // Once the session is gone, repeating the cancel gets the same refusal as a cancel that never
    // matched.
    EXPECT_EQ(cancel(kLan, cancel_query).body(), refused);
}

TEST(Cancel, AGuardFailureKeepsTheSession) {
    CoreFixture f;
    const std::string token = f.issue("viewer-a");
    ASSERT_TRUE(f.commit("viewer-a", token));
    // Stopping a session includes releasing its input. When that fails, the cancel fails with the
    // backend's reason and the host stays busy.
    f.backend->fail_session_reset = true;
    const auto cancelled = f.core->cancel_active_session(query_of(f.launch_query("viewer-a", token)), kLan);
    expect_kind(cancelled, ProtocolKind::SessionGuard);
    EXPECT_EQ(cancelled.error().message(), "input injection failed: session");
    EXPECT_EQ(error_response(cancelled.error()).status_code(), 400);
    EXPECT_NE(f.serverinfo().find("SUNSHINE_STATE_BUSY"), std::string::npos);
}

TEST(Cleanup, WithdrawsOnlyTheSessionOfItsOwnMaterial) {
    CoreFixture f;
    // Handing out the same id twice lets the second session take the number of the first once that
    // one is gone.
    f.session_ids = {77, 77};
    const auto first = f.launch("viewer-a");
    const auto removed = f.core->cleanup_runtime_material(first);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->session_id, 77u);
    EXPECT_TRUE(removed->removed);
    // Repeating a cleanup is no error: it succeeds and reports that nothing was removed.
    const auto twice = f.core->cleanup_runtime_material(first);
    ASSERT_TRUE(twice);
    EXPECT_FALSE(twice->removed);

    // The id now belongs to another viewer's session, which the stale material cannot touch.
    const auto second = f.launch("viewer-b");
    ASSERT_EQ(second.session_id, 77u);
    // The id matches the new session but the capability does not, and that is what protects
    // viewer-b's session.
    const auto stale = f.core->cleanup_runtime_material(first);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->removed);
    EXPECT_TRUE(f.guard->udp_peer(*second.capability, 77));
    // Three cleanups ran, but only the one that removed a session reset its input.
    EXPECT_EQ(f.backend->session_resets, std::vector<GameStreamSessionId>{77});
}

TEST(StopAll, CountsWhatItWithdrewAndReleasesAllInput) {
    CoreFixture f;
    const auto a = f.launch("viewer-a");
    f.launch("viewer-b");
    // Left unspent, so it is the one admission withdrawn. The tokens of the two launches were
    // spent at commit and are no longer counted.
    f.issue("viewer-c");
    const auto counts = f.core->stop_all();
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->admissions_withdrawn, 1u);
    EXPECT_EQ(counts->sessions_stopped, 2u);
    EXPECT_EQ(f.backend->all_resets, 1);
    EXPECT_NE(f.serverinfo().find("SUNSHINE_STATE_IDLE"), std::string::npos);
    // Stopping everything already took this session away, so its own cleanup finds nothing left.
    EXPECT_FALSE(f.core->cleanup_runtime_material(a)->removed);
}

TEST(StopAll, ReportsTheFirstFailureAndKeepsItsSessions) {
    // The sessions' own resets come before the reset of all input, so when both fail the session's
    // error is the one reported.
    const struct {
        bool session_reset_fails;
        bool all_reset_fails;
        const char* text;
    } cases[] = {
        {true, false, "input injection failed: session"},
        {false, true, "input injection failed: all"},
        {true, true, "input injection failed: session"},
    };
    for (const auto& c : cases) {
        CoreFixture f;
        f.launch("viewer-a");
        f.backend->fail_session_reset = c.session_reset_fails;
        f.backend->fail_all_reset = c.all_reset_fails;
        const auto stopped = f.core->stop_all();
        expect_kind(stopped, ProtocolKind::SessionGuard);
        EXPECT_EQ(stopped.error().message(), c.text);
        // All input is released even when a session's own reset failed.
        EXPECT_EQ(f.backend->all_resets, 1) << c.text;
        // The failed stop leaves the session recorded, so the host still reports itself busy.
        EXPECT_NE(f.serverinfo().find("SUNSHINE_STATE_BUSY"), std::string::npos) << c.text;
    }
}

TEST(ProtocolState, AnOperationFailingAbruptlyLeavesTheStateUnavailable) {
    CoreFixture f;
    const std::string token = f.issue("viewer-a");
    // Issued while randomness still works, so the refusal of viewer-b below cannot be put down to
    // a bad token.
    const std::string held = f.issue("viewer-b");
    f.throw_on_draw = true;
    // The exception passes through the core to the caller and cuts the commit short, and the core
    // treats its state as unusable from then on.
    EXPECT_THROW((void)f.commit("viewer-a", token), std::runtime_error);
    // Randomness works again, so the failures that follow come from the state left behind and not
    // from the source.
    f.throw_on_draw = false;

    // Server information is still answered, with an error state in place of idle or busy.
    EXPECT_NE(f.serverinfo().find("<state>SUNSHINE_STATE_ERROR</state>"), std::string::npos);
    expect_kind(f.commit("viewer-b", held), ProtocolKind::StateUnavailable);
    expect_kind(f.core->owns_active_session(query_of(f.launch_query("viewer-b", held)), kLan),
                ProtocolKind::StateUnavailable);
    expect_kind(f.core->cancel_active_session(query_of(f.launch_query("viewer-b", held)), kLan),
                ProtocolKind::StateUnavailable);
    // Even empty material, which names no real session, gets the state error: the state is checked
    // before the material matters.
    expect_kind(f.core->cleanup_runtime_material(CommittedGameStreamSession{}), ProtocolKind::StateUnavailable);
    expect_kind(f.core->stop_all(), ProtocolKind::StateUnavailable);
    EXPECT_EQ(error_response(PortableGameStreamProtocolError::of(ProtocolKind::StateUnavailable)).status_code(), 500);
}

}  // namespace
}  // namespace lumaris::service
