/*
 * Runs the UPnP port mapping code against a real miniupnpd, or against small fake responders,
 * across a veth LAN of two namespaces. The mapping step returns a lease at once, and a supervisor
 * behind it searches for the gateway, adds the forwards and then sleeps on a clock that most tests
 * drive by hand. A sleep request therefore marks the end of a pass: 120 s follows a working set
 * and 30 s a failed search. Results are read from the lease's publication, from the gateway's
 * nftables rules and from the captured log, which must be opened before the messages it should
 * catch.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../transport_test_support.hpp"
#include "captured_log.hpp"
#include "driven_supervisor_clock.hpp"
#include "gamestream_host_runtime/gateway_upnp_mapper.hpp"
#include "upnp/gamestream_upnp.hpp"
#include "upnp/upnp_actions.hpp"
#include "upnp/upnp_discovery.hpp"
#include "upnp/upnp_http.hpp"
#include "upnp_fake_gateway.hpp"

// A gateway namespace and a host namespace on one veth "LAN": the gateway is 192.168.77.1 (and
// 192.168.77.3, a second address that no answer may lead to), the host 192.168.77.2 with its
// default route through the gateway. The gateway's WAN side is a veth pair of its own.
namespace lumaris::service::upnp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::make_address_v4;
using asio::ip::udp;
using testing_support::CapturedLog;
using testing_support::DrivenSupervisorClock;
using testing_support::FakeGateway;
using testing_support::TestNetworkNamespace;

const auto kHost = make_address_v4("192.168.77.2");
constexpr char kExternalIp[] = "11.22.33.44";  // what miniupnpd reports; nothing is ever sent to it
constexpr std::uint16_t kMiniupnpdHttpPort = 5000;

Deadline in(std::chrono::nanoseconds budget) {
    // The budget starts to run at the call, so a loop that calls this on each turn gives every
    // attempt its full time.
    return Deadline::after(system_clock(), budget);
}

// The output of a shell command, or nothing when it failed.
std::optional<std::string> command_output(const std::string& command) {
    // Success with no output gives an empty string, not nullopt, so callers can use this purely to
    // ask whether a command succeeded.
    std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer{};
    while (const auto read = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), read);
    if (pclose(pipe) != 0) return std::nullopt;
    return output;
}

class GatewayNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        auto gateway = TestNetworkNamespace::create();
        if (!gateway) GTEST_SKIP() << gateway.error();
        auto host = TestNetworkNamespace::create();
        if (!host) GTEST_SKIP() << host.error();
        gateway_ = std::move(*gateway);
        host_ = std::move(*host);
        const bool linked =
            gateway_->ip("link add lan0 type veth peer name lan1 netns " + host_->name()) &&
            gateway_->ip("addr add 192.168.77.1/24 dev lan0") && gateway_->ip("addr add 192.168.77.3/24 dev lan0") &&
            gateway_->ip("link set lan0 up") && host_->ip("addr add 192.168.77.2/24 dev lan1") &&
            host_->ip("link set lan1 up") && host_->ip("route add default via 192.168.77.1") &&
            gateway_->ip("link add wan0 type veth peer name wan1") && gateway_->ip("addr add 192.0.2.2/24 dev wan0") &&
            gateway_->ip("link set wan0 up") && gateway_->ip("link set wan1 up");
        if (!linked) GTEST_SKIP() << "cannot build a veth LAN between namespaces";
        // mkdtemp() overwrites the X characters in place, so it needs a writable string.
        // directory_ is set only after it succeeds, which is what TearDown() relies on to know
        // whether there is anything to remove.
        auto pattern = (std::filesystem::temp_directory_path() / "lumaris-upnp-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no temporary directory";
        directory_ = pattern;
    }

    void TearDown() override {
        if (!directory_.empty()) std::filesystem::remove_all(directory_);
    }

    template <typename Make>
    auto in_namespace(const TestNetworkNamespace& space, Make make) {
        const auto entered = space.enter();
        if (!entered) throw std::runtime_error("cannot enter a test namespace");
        return make();
    }

    std::unique_ptr<TestNetworkNamespace> gateway_;
    std::unique_ptr<TestNetworkNamespace> host_;
    std::filesystem::path directory_;
};

// miniupnpd as the LAN's gateway, in the foreground with a configuration and nftables chains
// of the test's own.
class Miniupnpd : public GatewayNetwork {
protected:
    void SetUp() override {
        GatewayNetwork::SetUp();
        // A skip in the base class only returns from the base SetUp(). Without this check the code
        // below would go on with null namespaces.
        if (IsSkipped()) return;
        if (!command_output("command -v miniupnpd") || !command_output("command -v nft")) {
            GTEST_SKIP() << "miniupnpd or nft is not installed";
        }
        std::ofstream(directory_ / "miniupnpd.conf") << "ext_ifname=wan0\n"
                                                        "ext_ip="
                                                     << kExternalIp
                                                     << "\n"
                                                        "listening_ip=lan0\n"
                                                        "http_port="
                                                     << kMiniupnpdHttpPort
                                                     << "\n"
                                                        "enable_upnp=yes\n"
                                                        "enable_natpmp=no\n"
                                                        "ipv6_disable=yes\n"
                                                        "secure_mode=yes\n"
                                                        "uuid=3f6e4d52-5a0b-4c1e-9d2a-7b8c9e0f1a2b\n"
                                                        "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                                                        "deny 0-65535 0.0.0.0/0 0-65535\n";
        std::ofstream(directory_ / "chains.nft")
            << "table inet filter {\n"
               "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
               "  chain miniupnpd { }\n"
               "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump "
               "prerouting_miniupnpd; }\n"
               "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
               "postrouting_miniupnpd; }\n"
               "  chain prerouting_miniupnpd { }\n"
               "  chain postrouting_miniupnpd { }\n"
               "}\n";
        // The chains have to exist before the daemon starts, because it adds its rules to them and
        // does not get a table of its own here.
        if (!gateway_->exec("nft -f " + (directory_ / "chains.nft").string())) GTEST_SKIP() << "nftables unusable";
        if (!start_miniupnpd()) GTEST_SKIP() << "miniupnpd did not come up";
    }

    void TearDown() override {
        // The daemon goes first, as its configuration and pid file lie in the directory that the
        // base class removes. This also runs after a skipped SetUp(), when pid_ is still -1.
        stop_miniupnpd();
        GatewayNetwork::TearDown();
    }

    bool start_miniupnpd() {
        pid_ = testing_support::spawn_quietly({"ip", "netns", "exec", gateway_->name(), "miniupnpd", "-d", "-f",
                                               (directory_ / "miniupnpd.conf").string(), "-P",
                                               (directory_ / "miniupnpd.pid").string()});
        if (pid_ <= 0) return false;
        // A live process is not yet a listening one, so readiness is tested the way a LAN client
        // would see it, by fetching the description from the host's side. If each attempt is
        // refused at once, the 100 tries spread over about 5 s.
        return in_namespace(*host_, [] {
            for (int attempt = 0; attempt < 100; ++attempt) {
                if (http_get_until("http://192.168.77.1:5000/rootDesc.xml", in(1s))) return true;
                std::this_thread::sleep_for(50ms);
            }
            return false;
        });
    }

    void stop_miniupnpd() {
        testing_support::stop_quietly(pid_);
        // Forgetting the pid keeps a second call, such as the one in TearDown() after a test has
        // stopped the daemon itself, from signalling a process that has since been given the same
        // number.
        pid_ = -1;
    }

    // The gateway's port forwards as nftables lists them.
    std::string forwards() const {
        return command_output("ip netns exec " + gateway_->name() + " nft list chain inet filter prerouting_miniupnpd")
            .value_or("");
    }
    static std::string forward_rule(std::uint16_t external, std::string_view protocol_match, std::uint16_t internal) {
        return std::string(protocol_match) + " th dport " + std::to_string(external) +
               " dnat ip to 192.168.77.2:" + std::to_string(internal);
    }
    // Only the external ports depend on the slot; the internal side is always block 0, where the
    // host listens. All four forwards must be present, so a half-made set does not count. The slot
    // must be a valid block index, as the result is dereferenced unchecked.
    bool forwards_slot(int slot) const {
        const auto listed = forwards();
        const auto block = *PortBlock::from_index(static_cast<std::uint16_t>(slot));
        const auto internal = *PortBlock::from_index(0);
        return listed.find(forward_rule(block.nvhttp_tcp, "0x6", internal.nvhttp_tcp)) != std::string::npos &&
               listed.find(forward_rule(block.video_udp, "0x11", internal.video_udp)) != std::string::npos &&
               listed.find(forward_rule(block.control_udp, "0x11", internal.control_udp)) != std::string::npos &&
               listed.find(forward_rule(block.audio_udp, "0x11", internal.audio_udp)) != std::string::npos;
    }
    bool forwards_nothing() const { return forwards().find("dnat") == std::string::npos; }

    // The host runtime's two steps, run from the host namespace on a blocking pool of their own.
    std::optional<GameStreamPortMappingLease> map(std::shared_ptr<SupervisorClock> clock) {
        // The pool is created inside the namespace because a new thread inherits the network
        // namespace of the thread that starts it, so the blocking UPnP calls go out from the
        // host's side. run() returns once the coroutine has finished, which means get() does not
        // wait.
        return in_namespace(*host_, [&] {
            asio::thread_pool blocking(1);
            asio::io_context io;
            auto mapped = asio::co_spawn(
                io, map_gamestream_upnp(blocking.get_executor(), kHost, *PortBlock::from_index(0), std::move(clock)),
                asio::use_future);
            io.run();
            return mapped.get();
        });
    }
    // Takes the lease by value and uses it up. It runs in the host namespace because the requests
    // that remove the forwards have to reach the gateway from the host's address.
    void release(GameStreamPortMappingLease lease) {
        in_namespace(*host_, [&] {
            asio::thread_pool blocking(1);
            asio::io_context io;
            auto released = asio::co_spawn(io, release_gamestream_upnp(blocking.get_executor(), std::move(lease)),
                                           asio::use_future);
            io.run();
            released.get();
            return 0;
        });
    }

    // Ports rise by 1000 per slot from 47989, 47998, 47999 and 48000, so slot 15 gives 62989,
    // 62998, 62999 and 63000, all on the external address that the daemon reports.
    GameStreamPublicEndpoints endpoints_at(int slot) const {
        const auto block = *PortBlock::from_index(static_cast<std::uint16_t>(slot));
        const auto external = make_address_v4(kExternalIp);
        return {.nvhttp = {external, block.nvhttp_tcp},
                .video = {external, block.video_udp},
                .control = {external, block.control_udp},
                .audio = {external, block.audio_udp}};
    }

    // Shared with the supervisor, which sleeps on it. next_sleep() tells a test that a pass is
    // over and how long the supervisor means to wait; end_sleep() starts the next pass without
    // that time going by.
    std::shared_ptr<DrivenSupervisorClock> clock_ = std::make_shared<DrivenSupervisorClock>();
    pid_t pid_ = -1;
};

// The host 192.168.77.2 starts at slot (77 + 2) mod 16 = 15.
constexpr int kFirstSlot = 15;

TEST_F(Miniupnpd, TheHostMapsItsBlockPublishesItAndReleasesItAtStop) {
    CapturedLog log(kLogTarget);
    auto lease = map(clock_);
    ASSERT_TRUE(lease);
    // The forwards are made behind the start, on the supervisor's first pass.
    ASSERT_EQ(clock_->next_sleep(), 120s);
    // Read only after the sleep request above: the lease is handed out before the first pass has
    // made any forwards.
    EXPECT_EQ(lease->endpoints_if_healthy(), endpoints_at(kFirstSlot));
    EXPECT_EQ(live_upnp_publication(lease), (PublicationState{endpoints_at(kFirstSlot), 1}));
    EXPECT_TRUE(forwards_slot(kFirstSlot)) << forwards();

    release(std::move(*lease));
    EXPECT_TRUE(forwards_nothing()) << forwards();
    EXPECT_TRUE(log.contains("UPnP: IGD control endpoint http://192.168.77.1:5000/ctl/IPConn"));
    EXPECT_TRUE(log.contains("GameStream UPnP forwarding ready at 11.22.33.44:62989"));
    EXPECT_TRUE(log.contains("Released macOS GameStream UPnP forwarding set"));
}

TEST_F(Miniupnpd, TheRuntimesGatewayMapperMapsAndReleasesThroughTheLease) {
    in_namespace(*host_, [&] {
        asio::thread_pool blocking(1);
        asio::io_context io;
        const auto mapper = std::make_shared<GatewayUpnpMapper>(blocking.get_executor(), clock_);
        auto mapped =
            asio::co_spawn(io, map_gamestream_ports(mapper, *PortBlock::from_index(0), kHost), asio::use_future);
        io.run();
        auto lease = mapped.get();
        EXPECT_TRUE(lease);
        // Fatal assertions return void and cannot be used in a lambda that returns a value, so the
        // failure is recorded with EXPECT and the lambda is left by hand.
        if (!lease) return 0;
        EXPECT_EQ(clock_->next_sleep(), 120s);
        EXPECT_EQ(lease->endpoints_if_healthy(), endpoints_at(kFirstSlot));
        EXPECT_EQ(live_upnp_publication(lease.get()), (PublicationState{endpoints_at(kFirstSlot), 1}));

        auto released = asio::co_spawn(io, lease->release(), asio::use_future);
        // The first run() ended because the context was out of work, which leaves it stopped.
        // Without restart() the next run() would return at once and released.get() would block
        // forever.
        io.restart();
        io.run();
        released.get();
        return 0;
    });
    EXPECT_TRUE(forwards_nothing()) << forwards();
}

TEST_F(Miniupnpd, ASlotHeldByAnotherApplicationMovesTheHostToTheNextSlot) {
    in_namespace(*host_, [] {
        const auto control = discover_control_url_until(kHost, in(5s));
        EXPECT_TRUE(control);
        if (!control) return 0;
        EXPECT_EQ(control->service_type, kWanIpConnection2);
        // Taking one port, the external 62998 that slot 15 needs for video, must be enough to rule
        // out the whole slot. The internal port 5000 differs from the host's 47998, which makes
        // this forward recognisable as someone else's at the end.
        const auto video_of_first_slot = PortBlock::from_index(kFirstSlot)->video_udp;
        EXPECT_EQ(add_mapping_result_until(*control, kHost, {video_of_first_slot, 5000, Proto::Udp}, "game", in(5s)),
                  AddMappingResult::Added);
        return 0;
    });
    auto lease = map(clock_);
    ASSERT_TRUE(lease);
    ASSERT_EQ(clock_->next_sleep(), 120s);
    EXPECT_EQ(lease->endpoints_if_healthy(), endpoints_at(0)) << "slot 15 is taken, the search wraps to slot 0";
    EXPECT_TRUE(forwards_slot(0)) << forwards();

    release(std::move(*lease));
    const auto left = forwards();
    // Slot 0's listener forward belonged to the lease and must be gone, while the other
    // application's forward on slot 15 has to survive the release.
    EXPECT_EQ(left.find("dport 47989"), std::string::npos) << left;
    EXPECT_NE(left.find("dport 62998 dnat ip to 192.168.77.2:5000"), std::string::npos) << "not ours to release";
}

TEST_F(Miniupnpd, TheSupervisorRepairsTheSetAfterMiniupnpdRestarts) {
    auto lease = map(clock_);
    ASSERT_TRUE(lease);
    ASSERT_EQ(clock_->next_sleep(), 120s);

    // A gateway that reboots loses its table: the forwards are added again where they were.
    stop_miniupnpd();
    // Stopping the daemon leaves its nftables rules in place, so they are flushed by hand to
    // imitate a reboot. The check that nothing is forwarded makes sure that the rules seen later
    // were added by the supervisor.
    ASSERT_TRUE(gateway_->exec("nft flush chain inet filter prerouting_miniupnpd"));
    ASSERT_TRUE(gateway_->exec("nft flush chain inet filter miniupnpd"));
    ASSERT_TRUE(start_miniupnpd());
    ASSERT_TRUE(forwards_nothing());
    clock_->end_sleep();
    EXPECT_EQ(clock_->next_sleep(), 120s);
    EXPECT_TRUE(forwards_slot(kFirstSlot)) << forwards();
    // The same slot with the same token 1: putting lost forwards back where they were does not
    // count as a change of endpoints.
    EXPECT_EQ(lease->publication(), (PublicationState{endpoints_at(kFirstSlot), 1}));

    // A restart that keeps the rules forgets their leases: permanent forwards are never kept, so
    // the host moves to a new set under a new token and releases the old one.
    stop_miniupnpd();
    ASSERT_TRUE(start_miniupnpd());
    // Opened only now so that messages from the first repair cannot satisfy the check for the
    // recovery message below.
    CapturedLog log(kLogTarget);
    clock_->end_sleep();
    EXPECT_EQ(clock_->next_sleep(), 120s);
    // Slot 15 is still occupied by the old rules, so the search wraps to slot 0. The second set is
    // published under token 3, which shows that the token is not a plain count of sets.
    EXPECT_EQ(lease->publication(), (PublicationState{endpoints_at(0), 3}));
    EXPECT_TRUE(forwards_slot(0)) << forwards();
    EXPECT_EQ(forwards().find("dport 62998"), std::string::npos) << forwards();
    EXPECT_TRUE(log.contains("UPnP: GameStream forwarding recovered at 11.22.33.44:47989"));

    release(std::move(*lease));
    EXPECT_TRUE(forwards_nothing()) << forwards();
}

// Answers every M-SEARCH on the gateway's LAN with the given texts, each from the gateway's
// first address.
class SsdpResponder {
public:
    SsdpResponder(std::vector<std::string> answers)
        : socket_(io_, udp::endpoint(udp::v4(), 1900)), answers_(std::move(answers)) {
        socket_.set_option(
            asio::ip::multicast::join_group(make_address_v4("239.255.255.250"), make_address_v4("192.168.77.1")));
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SsdpResponder() {
        // A receive is always pending, so run() would not end without the stop, and the join keeps
        // the thread from touching the members while they are destroyed.
        io_.stop();
        thread_.join();
    }

private:
    // Only one receive is outstanding at a time, and the next is queued after all answers are
    // sent, so sender_ is not overwritten while it is still in use. The content of the request is
    // not looked at, and a failed send does not end the loop.
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), sender_,
                                   [this](boost::system::error_code error, std::size_t) {
                                       if (error) return;
                                       for (const auto& answer : answers_)
                                           socket_.send_to(asio::buffer(answer), sender_, 0, error);
                                       receive();
                                   });
    }

    asio::io_context io_;
    udp::socket socket_;
    std::vector<std::string> answers_;
    std::array<char, 2048> buffer_{};
    udp::endpoint sender_;
    std::thread thread_;
};

std::string ssdp_answer(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " + location +
           "\r\n\r\n";
}

std::string description_with_control(const std::string& control_url) {
    return "<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
           "</serviceType><controlURL>" +
           control_url + "</controlURL></service></serviceList></device></root>";
}

TEST_F(GatewayNetwork, AnswersThatLeadOffTheAnsweringGatewayAreIgnored) {
    auto [trusted, elsewhere] = in_namespace(*gateway_, [] {
        return std::pair(std::make_unique<FakeGateway>("192.168.77.1"), std::make_unique<FakeGateway>("192.168.77.3"));
    });
    // Two ways of leading the host to .3 are laid out: a description on .1 whose control URL
    // points there, and an answer that names a description there. The .3 server holds a usable
    // description, so a host that followed either would be noticed.
    trusted->set_description(description_with_control(elsewhere->url("/ctl/IPConn")));
    elsewhere->set_description(description_with_control("/ctl/IPConn"));
    const auto responder = in_namespace(*gateway_, [&] {
        // Every answer comes from .1. The first names another address, the third uses https and
        // the fourth a host name, so only the second may be fetched. That is the single request
        // expected on .1, and its foreign control URL is then refused too.
        return std::make_unique<SsdpResponder>(std::vector{
            ssdp_answer(elsewhere->url("/rootDesc.xml")), ssdp_answer(trusted->url("/rootDesc.xml")),
            ssdp_answer("https://192.168.77.1/rootDesc.xml"), ssdp_answer("http://gateway.lan/rootDesc.xml")});
    });
    const auto control = in_namespace(*host_, [] { return discover_control_url_until(kHost, in(5s)); });
    EXPECT_FALSE(control);
    EXPECT_TRUE(elsewhere->requests().empty()) << "never fetched from an address that did not answer";
    EXPECT_EQ(trusted->requests().size(), 1u) << "the description on the answering gateway is read";
}

TEST_F(GatewayNetwork, ADeviceWithoutAConnectionServiceIsNoGatewayAndTheHostCarriesOn) {
    const auto device = in_namespace(*gateway_, [] { return std::make_unique<FakeGateway>("192.168.77.1"); });
    // A well-formed description that offers only Layer3Forwarding, so the search has to fail on
    // the missing WAN connection service and not on the fetch or the parsing.
    device->set_description(
        "<root><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
        "<controlURL>/ctl/L3F</controlURL></service></root>");
    const auto responder = in_namespace(*gateway_, [&] {
        const auto answer = ssdp_answer(device->url("/rootDesc.xml"));
        return std::make_unique<SsdpResponder>(std::vector{answer, answer, answer, answer});
    });
    CapturedLog log(kLogTarget);
    const auto clock = std::make_shared<DrivenSupervisorClock>();
    const auto lease = in_namespace(*host_, [&] {
        asio::thread_pool blocking(1);
        asio::io_context io;
        auto mapped =
            asio::co_spawn(io, map_gamestream_upnp(blocking.get_executor(), kHost, *PortBlock::from_index(0), clock),
                           asio::use_future);
        io.run();
        return mapped.get();
    });
    ASSERT_TRUE(lease);
    EXPECT_EQ(clock->next_sleep(), 30s) << "the supervisor retries";
    // An empty publication next to a valid lease: finding no gateway is not an error for the
    // caller, who keeps the lease while the supervisor goes on trying.
    EXPECT_EQ(lease->publication(), PublicationState{});
    EXPECT_TRUE(log.contains("UPnP: no IGD discovered (SSDP, via 192.168.77.2)"));
    EXPECT_TRUE(log.contains("GameStream UPnP unavailable; supervisor will retry while STUN candidates remain active"));
}

// A LAN without any gateway that answers SSDP: the host must not wait out the search to start.
TEST_F(GatewayNetwork, WithoutAGatewayTheMappingStepReturnsAtOnceAndTheSearchEndsBehindIt) {
    const auto clock = std::make_shared<DrivenSupervisorClock>();
    const auto begun = std::chrono::steady_clock::now();
    auto lease = in_namespace(*host_, [&] {
        asio::thread_pool blocking(1);
        asio::io_context io;
        auto mapped =
            asio::co_spawn(io, map_gamestream_upnp(blocking.get_executor(), kHost, *PortBlock::from_index(0), clock),
                           asio::use_future);
        io.run();
        return mapped.get();
    });
    ASSERT_TRUE(lease);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << "the start waited for the 3-s search";
    // Opening the log this late loses nothing, because the search runs for 3 s and the check above
    // has just shown that less than 1 s has passed.
    CapturedLog log(kLogTarget);

    EXPECT_EQ(clock->next_sleep(), 30s);
    // Measured from before the mapping call, so this proves that the search was given its whole
    // window and did not give up early.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, kSearchWindow);
    EXPECT_EQ(lease->publication(), PublicationState{});
    EXPECT_TRUE(log.contains("UPnP: no IGD discovered (SSDP, via 192.168.77.2)"));
    EXPECT_TRUE(log.contains("GameStream UPnP unavailable; supervisor will retry while STUN candidates remain active"));
}

TEST_F(GatewayNetwork, AStopDuringTheFirstSearchEndsItAtOnce) {
    CapturedLog log(kLogTarget);
    // Started without a driven clock, so the search runs in real time. The pause of 200 ms lets it
    // get under way while leaving most of its 3 s, which a release that waited for the end would
    // have to sit out.
    auto lease = in_namespace(*host_, [] { return start_gamestream_upnp_mapping(kHost, *PortBlock::from_index(0)); });
    std::this_thread::sleep_for(200ms);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::move(lease).release());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s) << "the stop waited for the search";
    // The supervisor must tell a cancelled search from one that found nothing, or each quick stop
    // would log a missing gateway.
    EXPECT_FALSE(log.contains("no IGD discovered")) << "an abandoned search is no finding";
    EXPECT_FALSE(log.contains("GameStream UPnP unavailable"));
}

}  // namespace
}  // namespace lumaris::service::upnp
