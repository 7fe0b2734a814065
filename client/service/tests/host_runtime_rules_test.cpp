/*
 * Feeds tables of input and expected result to functions that work without a running host or a
 * socket. Most of the rules are plain mappings from arguments to an answer. The counter, the
 * pending displays and the cursor map are state that the test owns and passes in, so in those
 * tests the order of the calls matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "gamestream_host_runtime/host_start_info.hpp"
#include "gamestream_host_runtime/launch_rules.hpp"
#include "gamestream_protocol/decimal.hpp"
#include "gamestream_protocol/protocol_config.hpp"

// The pure decisions of the host runtime: names, registration addresses and launch rules.
namespace lumaris::service {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;

TEST(GameStreamServerName, LengthWhiteSpaceAndControlsDecide) {
    // Length is counted on the name as given, outer spaces included: 127 letters and a space make
    // 128 and pass, while 128 letters and a space make 129 and fail. Outer spaces are otherwise
    // accepted, but a name needs something besides white space, and control characters are refused
    // wherever they stand, U+0085 and 0x7f among them. The lone byte 0xff is not valid UTF-8.
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {std::string(128, 'a'), true},
        {std::string(127, 'a') + " ", true},
        {std::string(128, 'a') + " ", false},
        {std::string(129, 'a'), false},
        {"", false},
        {"   ", false},
        {"\u3000", false},  // ideographic space only
        {"  Studio Mac  ", true},
        {"Studio\tMac", false},
        {"Studio Mac\n", false},
        {"Studio\u0085Mac", false},
        {"Studio\x7fMac", false},
        {"Studio \xff", false},
        {"Studio Mac \u00e9", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_gamestream_server_name(c.name), c.valid) << c.name;
}

const auto kLocal = make_address("192.168.1.5").to_v4();
// Bound to the wildcard address, which no viewer could connect to. The snapshot therefore has to
// combine these ports with kLocal.
const TransportAddresses kBound{.nvhttp = {make_address("0.0.0.0"), 48989},
                                .video = {make_address("0.0.0.0"), 48998},
                                .audio = {make_address("0.0.0.0"), 49000},
                                .control = {make_address("0.0.0.0"), 48999}};

// Puts the three ports on one address, in the order video, audio, control.
StunEndpoints stun_at(const char* address, std::uint16_t video, std::uint16_t audio, std::uint16_t control) {
    return {.video = {make_address(address), video},
            .audio = {make_address(address), audio},
            .control = {make_address(address), control}};
}

TEST(RegistrationSnapshot, EachListHoldsLocalThenUpnpThenUsefulStun) {
    const GameStreamPublicEndpoints upnp{.nvhttp = {make_address("203.0.113.9"), 47989},
                                         .video = {make_address("203.0.113.9"), 47998},
                                         .control = {make_address("203.0.113.9"), 47999},
                                         .audio = {make_address("203.0.113.9"), 48000}};
    // The local endpoint gives one UDP entry, a UPnP publication adds one, and STUN adds one if it
    // is useful: its three endpoints share one IPv4 address and are not listed already. So "upnp
    // and stun" has 1 + 1 + 1 = 3 entries, while "stun equal to upnp" stays at 2.
    const struct {
        const char* name;
        std::optional<StunEndpoints> stun;
        std::optional<GameStreamPublicEndpoints> publication;
        std::size_t udp_entries;
        bool stun_appended;
    } cases[] = {
        {"local only", std::nullopt, std::nullopt, 1, false},
        {"stun", stun_at("198.51.100.20", 5001, 5002, 5003), std::nullopt, 2, true},
        {"stun equal to local", stun_at("192.168.1.5", 48998, 49000, 48999), std::nullopt, 1, false},
        {"stun from two addresses",
         StunEndpoints{.video = {make_address("198.51.100.20"), 5001},
                       .audio = {make_address("198.51.100.21"), 5002},
                       .control = {make_address("198.51.100.20"), 5003}},
         std::nullopt, 1, false},
        {"stun over IPv6", stun_at("2001:db8::1", 5001, 5002, 5003), std::nullopt, 1, false},
        {"upnp", std::nullopt, upnp, 2, false},
        {"upnp and stun", stun_at("198.51.100.20", 5001, 5002, 5003), upnp, 3, true},
        {"stun equal to upnp", stun_at("203.0.113.9", 47998, 48000, 47999), upnp, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bound = kBound;
        bound.stun = c.stun;
        const auto info = build_start_info(kLocal, bound, "ab", c.publication, 7);
        // The reported port is 47989 although the listener is bound to 48989; the bound port
        // appears in the address list.
        EXPECT_EQ(info.port, 47989);
        EXPECT_EQ(info.registration_generation, 7u);
        EXPECT_EQ(info.certificate_sha256, "ab");
        ASSERT_EQ(info.addresses.size(), c.publication ? 2u : 1u) << "STUN never adds an NVHTTP address";
        EXPECT_EQ(info.addresses[0], tcp::endpoint(kLocal, 48989));
        EXPECT_EQ(info.video_candidates.front(), udp::endpoint(kLocal, 48998));
        EXPECT_EQ(info.audio_candidates.front(), udp::endpoint(kLocal, 49000));
        EXPECT_EQ(info.control_candidates.front(), udp::endpoint(kLocal, 48999));
        EXPECT_EQ(info.video_candidates.size(), c.udp_entries);
        EXPECT_EQ(info.audio_candidates.size(), c.udp_entries);
        EXPECT_EQ(info.control_candidates.size(), c.udp_entries);
        // UPnP comes directly after the local entry, so it is at index 1 also in the row that has
        // STUN behind it.
        if (c.publication) {
            EXPECT_EQ(info.video_candidates[1], upnp.video);
        }
        // The rows that set this flag hold STUN endpoints, so c.stun has a value here.
        if (c.stun_appended) {
            EXPECT_EQ(info.control_candidates.back(), c.stun->control);
        }
    }
}

TEST(RegistrationSnapshot, CountersNeverWrap) {
    std::atomic<std::uint64_t> counter{1};
    EXPECT_EQ(take_counter(counter), 1u);
    EXPECT_EQ(take_counter(counter), 2u);
    // At the largest value the take yields nothing and leaves the counter alone. A plain increment
    // would wrap to 0 and begin handing out used numbers again.
    counter = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(take_counter(counter));
    EXPECT_EQ(counter.load(), std::numeric_limits<std::uint64_t>::max());
}

TEST(LaunchRules, LocalOriginsNeitherPaceNorClamp) {
    const struct {
        const char* address;
        bool remote;
    } cases[] = {
        {"192.168.1.5", false},
        {"10.1.2.3", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"127.0.0.1", false},
        {"169.254.9.9", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"0.0.0.0", false},
        {"0.0.0.1", true},
        {"192.0.2.77", false},
        {"198.51.100.1", false},
        {"203.0.113.200", false},
        {"100.64.0.1", true},
        {"8.8.8.8", true},
        {"::", false},
        {"::1", false},
        {"fd00::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"2001:db8::1", true},
        {"::ffff:192.168.1.5", true},
    };
    for (const auto& c : cases) {
        const NvHttpRequestOrigin origin = NvHttpDirectOrigin{make_address(c.address)};
        EXPECT_EQ(origin_paces_keyframes(origin), c.remote) << c.address;
    }
    // A relayed origin carries a viewer id and no address to judge, and it counts as remote.
    EXPECT_TRUE(origin_paces_keyframes(NvHttpRelayOrigin{"viewer-1"}));

    const GameStreamStreamParameters asked{.width = 1920, .height = 1080, .frame_rate = 60, .bitrate_kbps = 50000};
    EXPECT_EQ(clamp_wan_bitrate(asked, true).bitrate_kbps, 30000u);
    EXPECT_EQ(clamp_wan_bitrate(asked, true).width, 1920u);
    EXPECT_EQ(clamp_wan_bitrate(asked, false).bitrate_kbps, 50000u);
    // A remote request for exactly 30000 is already at the limit and comes back unchanged.
    auto exact = asked;
    exact.bitrate_kbps = 30000;
    EXPECT_EQ(clamp_wan_bitrate(exact, true), exact);
}

TEST(LaunchRules, DisplayIdsAreDecimals) {
    // A leading plus is accepted and 4294967295 is the largest 32-bit value. One more is refused
    // rather than wrapped to 0, as are spaces on either side.
    EXPECT_EQ(parse_nvhttp_unsigned<std::uint32_t>("+7"), 7u);
    EXPECT_EQ(parse_nvhttp_unsigned<std::uint32_t>("4294967295"), 4294967295u);
    for (const char* bad : {"7 ", " 7", "-1", "", "+", "4294967296", "0x7"}) {
        EXPECT_FALSE(parse_nvhttp_unsigned<std::uint32_t>(bad)) << bad;
    }
}

TEST(LaunchRules, PendingDisplaysAnswerOnlyToTheirToken) {
    const std::string token(43, 'k');
    const std::string other(43, 'q');
    // The map keeps a digest of the token. Binding takes the token itself, while the lookup at
    // launch takes its digest, so the two calls are given different forms.
    PendingDisplays pending{{"viewer-1", PendingAdmissionDisplay{.token_digest = sha256_text(token)}}};
    EXPECT_FALSE(pending_display_for_launch(pending, "viewer-1", sha256_text(token), 3)) << "nothing chosen yet";
    EXPECT_FALSE(bind_pending_display(pending, "viewer-1", other, {3, 1920, 1080}));
    EXPECT_FALSE(bind_pending_display(pending, "viewer-2", token, {3, 1920, 1080}));
    EXPECT_TRUE(bind_pending_display(pending, "viewer-1", token, {3, 1920, 1080}));
    EXPECT_TRUE(bind_pending_display(pending, "viewer-1", token, {4, 1280, 720}))
        << "a second choice replaces the first";

    // A launch has to name the display chosen last: 4 replaced 3, so asking for 3 finds nothing.
    EXPECT_EQ(pending_display_for_launch(pending, "viewer-1", sha256_text(token), 4),
              (PendingDisplayBinding{4, 1280, 720}));
    EXPECT_FALSE(pending_display_for_launch(pending, "viewer-1", sha256_text(token), 3));
    EXPECT_FALSE(pending_display_for_launch(pending, "viewer-1", sha256_text(other), 4));
    EXPECT_FALSE(pending_display_for_launch(pending, "viewer-2", sha256_text(token), 4));

    // The entry is removed when it is read, so one admission grants the cursor to one launch.
    ViewerMap cursor{{"viewer-1", true}};
    EXPECT_TRUE(consume_capture_cursor(cursor, "viewer-1"));
    EXPECT_FALSE(consume_capture_cursor(cursor, "viewer-1")) << "consumed";
    EXPECT_TRUE(cursor.empty());
}

}  // namespace
}  // namespace lumaris::service
