/*
 * Runs the whole host runtime on loopback and checks what its books hold after each stage. A start
 * binds the ports and publishes a snapshot, an authorisation issues a viewer's token, and a launch
 * spends that token and creates a session with its capture; cancel, revoke and stop take the
 * session down again. The harness, its launch setup and a scripted UPnP mapper inject failures and
 * hold steps open at chosen points. Clean-up may outlast the call that caused it, so checks poll
 * wherever the call does not wait for it.
 */
#include "gamestream_host_runtime/host_runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <future>

#include "captured_log.hpp"
#include "control_actor_harness.hpp"
#include "host_runtime_harness.hpp"
#include "tls_test_client.hpp"

// These tests bind the host's fixed port blocks on 127.0.0.1.
namespace lumaris::service {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing_support::eventually;
using testing_support::FaultyLaunchSetup;
using testing_support::HostRuntimeHarness;
using testing_support::kRuntimeHostId;
using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

std::string hex(const Sha256Digest& digest) {
    std::string text;
    // Two digits with a leading zero: 0x0a becomes "0a". Without the padding the text could not
    // match the published digest.
    for (const auto byte : digest) text += fmt::format("{:02x}", byte);
    return text;
}

// Id and token go into the path unescaped, so neither may hold a character that has a meaning in a
// URL.
std::string launch_path(const std::string& viewer_id, const std::string& token) {
    return "/launch?uniqueid=" + viewer_id + "&hostid=" + kRuntimeHostId + "&launch_token=" + token +
           "&mode=320x240x30&bitrate=2000&qualityprotocol=3";
}

std::map<std::string, std::string> claim(const std::string& viewer_id, const std::string& token) {
    return {{"uniqueid", viewer_id}, {"hostid", kRuntimeHostId}, {"launch_token", token}};
}

// Nothing of any launch is left in any of the host's books.
bool books_empty(HostRuntimeHarness& host, const std::string& viewer_id) {
    const auto inspection = host.inspect();
    // A missing inspection counts as not empty, so a poll goes on instead of passing without
    // having looked.
    if (!inspection || !inspection->active_sessions.empty() || !inspection->recovery_latches.empty() ||
        !inspection->cleanups_in_flight.empty()) {
        return false;
    }
    auto guard = inspection->guard->lock_state();
    if (!guard || !(*guard)->active.empty()) return false;
    // An error from the protocol is not taken for "no session" either: the last line wants a
    // successful answer of false.
    const auto streaming = inspection->protocol->viewer_has_active_session(viewer_id);
    return streaming && !*streaming;
}

TEST(HostRuntimeLifecycle, StopThenStartGivesANewInstanceGenerationAndIdentity) {
    HostRuntimeHarness host;
    EXPECT_EQ(host.snapshot().error().message(), "portable GameStream host is not running");
    EXPECT_TRUE(host.stop()) << "stopping a stopped host succeeds";

    const auto first = host.start();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->registration_generation, 1u);
    EXPECT_EQ(first->port, 47989);
    EXPECT_EQ(first->local_ip, kLoopback);
    ASSERT_EQ(first->addresses.size(), 1u);
    EXPECT_EQ(first->video_candidates.size(), 1u);
    const auto first_instance = host.inspect()->instance;
    EXPECT_EQ(first_instance, 1u);
    const auto transport = host.inspect()->transport;
    EXPECT_EQ(first->addresses[0].port(), transport->listener_local.port());
    EXPECT_EQ(first->control_candidates[0], udp::endpoint(kLoopback, transport->control_local.port()));

    // The served certificate is the one whose digest is published.
    const auto exchange =
        testing::tls_exchange(first->addresses[0].port(), "GET /serverinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(exchange.handshake);
    EXPECT_EQ(hex(sha256(exchange.peer_certificate_der)), first->certificate_sha256);

    const auto again = host.start("Another name");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << "a running host answers its snapshot and binds nothing";
    // A bad name is refused even though the host is running, so the name is checked before the
    // running host's snapshot is returned.
    EXPECT_EQ(host.start("\tname").error().message(), "invalid portable GameStream server name");

    EXPECT_TRUE(host.stop());
    EXPECT_EQ(host.snapshot().error().message(), "portable GameStream host is not running");
    // Both counters carry on across the stop, and the certificate is a new one. Details registered
    // for the first run therefore do not fit the second.
    const auto second = host.start();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_GT(second->registration_generation, first->registration_generation);
    EXPECT_NE(second->certificate_sha256, first->certificate_sha256);
    EXPECT_GT(host.inspect()->instance, first_instance);
}

TEST(HostRuntimeLifecycle, BackendWithoutSystemAudioCannotHost) {
    HostRuntimeHarness host({.with_audio = false});
    EXPECT_EQ(host.start().error().message(),
              "portable GameStream backend is missing required H.264 or system-audio support");
    // The refused start leaves the host stopped, not half started.
    EXPECT_EQ(host.snapshot().error().message(), "portable GameStream host is not running");
}

TEST(HostRuntimeLifecycle, UpnpPublicationRefreshesTheSnapshot) {
    auto mapper = std::make_shared<testing_support::ScriptedUpnpMapper>();
    // The test takes the lease first and publishes on it before the start, so the very first
    // snapshot already holds the public endpoints.
    const auto lease = mapper->prepare();
    const GameStreamPublicEndpoints first{.nvhttp = {asio::ip::make_address("203.0.113.7"), 47989},
                                          .video = {asio::ip::make_address("203.0.113.7"), 47998},
                                          .control = {asio::ip::make_address("203.0.113.7"), 47999},
                                          .audio = {asio::ip::make_address("203.0.113.7"), 48000}};
    lease->publish(first);
    HostRuntimeHarness host({}, mapper);
    const auto started = host.start();
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_EQ(started->addresses.size(), 2u);
    EXPECT_EQ(started->addresses[1], first.nvhttp);
    EXPECT_EQ(started->video_candidates.back(), first.video);
    EXPECT_EQ(started->audio_candidates.back(), first.audio);
    EXPECT_EQ(started->control_candidates.back(), first.control);
    const auto transport = host.inspect()->transport;
    // The mapper is asked for the port that was really bound, so the mapping leads to this host's
    // socket.
    EXPECT_EQ(mapper->mapped_ports()->video_udp, transport->video_local.port());
    // Nothing was published since the start, so asking again does not raise the generation.
    EXPECT_EQ(host.snapshot()->registration_generation, started->registration_generation);

    auto moved = first;
    moved.nvhttp.port(50000);
    lease->publish(moved);
    // The new publication shows up when the snapshot is next asked for, and one changed port
    // raises the generation by one.
    const auto refreshed = host.snapshot();
    EXPECT_EQ(refreshed->registration_generation, started->registration_generation + 1);
    EXPECT_EQ(refreshed->addresses[1], moved.nvhttp);

    // Losing the mapping is a change as well: the generation goes up a second time and just the
    // local entries remain.
    lease->publish(std::nullopt);
    const auto lost = host.snapshot();
    EXPECT_EQ(lost->registration_generation, started->registration_generation + 2);
    EXPECT_EQ(lost->addresses.size(), 1u);
    EXPECT_EQ(lost->video_candidates.size(), 1u);

    EXPECT_TRUE(host.stop());
    EXPECT_TRUE(lease->released());
}

TEST(HostRuntimeLaunch, AuthorisedViewerLaunchesOverTlsAndIsRecorded) {
    HostRuntimeHarness host;
    const auto started = host.start();
    ASSERT_TRUE(started) << started.error().message();
    const auto port = started->addresses[0].port();

    // Nobody has been authorised yet. The listener answers over TLS all the same, with a 503 that
    // gives the reason.
    const auto unauthorised = testing_support::curl_get(port, "/serverinfo");
    EXPECT_EQ(unauthorised.status, 503);
    EXPECT_NE(unauthorised.body.find("GameStream host is not authorized"), std::string::npos);

    const auto token = host.authorize("viewer-1");
    ASSERT_TRUE(token) << token.error().message();
    const auto reply = testing_support::curl_get(port, launch_path("viewer-1", *token));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Filled in the order session key, audio key, iv, and compared below in that order with the
    // secrets the session holds.
    std::vector<std::vector<std::uint8_t>> keys;
    for (const char* name : {"sessionkey", "audiokey", "iv"}) {
        const auto text = testing_support::xml_element(reply.body, name);
        ASSERT_TRUE(text) << name;
        const auto key = testing_support::base64_decode(*text);
        ASSERT_TRUE(key && key->size() == 16) << name;
        keys.push_back(*key);
    }
    EXPECT_NE(keys[0], keys[1]);
    const auto session_id =
        static_cast<GameStreamSessionId>(std::stoul(*testing_support::xml_element(reply.body, "gamesession")));

    const auto inspection = host.inspect();
    ASSERT_TRUE(inspection->active_sessions.contains(session_id));
    // Refers into the inspection, which has to stay alive for as long as the session is used.
    const auto& session = inspection->active_sessions.at(session_id);
    EXPECT_EQ(session.viewer_id, "viewer-1");
    ASSERT_TRUE(session.material);
    const auto& secrets = *session.material->secrets;
    // A span has no equality operator, so the keys are copied into vectors for the comparison.
    const auto bytes = [](std::span<const std::uint8_t, 16> key) {
        return std::vector<std::uint8_t>(key.begin(), key.end());
    };
    EXPECT_EQ(bytes(secrets.video_key.span()), keys[0]);
    EXPECT_EQ(bytes(secrets.audio_key.span()), keys[1]);
    EXPECT_EQ(bytes(secrets.iv.span()), keys[2]);
    EXPECT_FALSE(session.keyframe_pacing) << "a viewer on loopback is local";
    EXPECT_TRUE(inspection->recovery_latches.contains(session_id));
    EXPECT_FALSE(inspection->pending_displays.contains("viewer-1")) << "the launch consumed the viewer's entries";
    EXPECT_FALSE(inspection->capture_cursor.contains("viewer-1"));
    EXPECT_EQ(host.session_snapshot(), (std::vector<std::string>{"viewer-1"}));

    // The control actor knows the session: its MediaReady is answered and asks for a keyframe.
    testing_support::ScriptedViewer viewer(udp::endpoint(kLoopback, inspection->transport->control_local.port()),
                                           secrets.control_secret());
    viewer.send(testing_support::media_ready_request(1));
    EXPECT_EQ(viewer.receive(), generic_ack_plaintext(1));
    const auto capture = host.backend->last_capture();
    // The acknowledgement may arrive before the keyframe request reaches the capture, so this is
    // polled.
    EXPECT_TRUE(eventually([&] { return !capture->keyframe_requests().empty(); }));

    const auto cancelled =
        testing_support::curl_get(port, "/cancel?uniqueid=viewer-1&hostid=host-1&launch_token=" + *token);
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_NE(cancelled.body.find("<cancel>1</cancel>"), std::string::npos);
    EXPECT_TRUE(capture->stopped()) << "the cancel waits for the clean-up";
    EXPECT_TRUE(books_empty(host, "viewer-1"));
}

TEST(HostRuntimeLaunch, FailureAtEachStepAfterTheCommitLeavesNothingBehind) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    struct Case {
        const char* name;
        FaultyLaunchSetup::Step step;
        // The capture start fails in the backend and not in the launch setup, so it needs a switch
        // of its own.
        bool capture_fails;
    };
    // The later a step fails, the more there is to undo. A failed media output comes before there
    // is a capture, whereas a failed control registration leaves a running capture and an entry in
    // the control actor to withdraw.
    const Case cases[] = {
        {"media output", FaultyLaunchSetup::Step::MediaOutput, false},
        {"capture start", FaultyLaunchSetup::Step::None, true},
        {"recovery attachment", FaultyLaunchSetup::Step::RecoveryAttach, false},
        {"control registration", FaultyLaunchSetup::Step::ControlRegistration, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = host.authorize("viewer-1");
        ASSERT_TRUE(token);
        // Tells below whether this round started a capture. Without the comparison, last_capture()
        // could give one from an earlier round.
        const auto captures_before = host.backend->starts();
        host.setup->fail(c.step);
        if (c.capture_fails) host.backend->fail_next_start(GameStreamBackendError::capture_failed("injected"));
        const auto failed = host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-1", *token));
        // Switched off right after the request, so that the retry at the end of the round does not
        // fail too.
        host.setup->fail(FaultyLaunchSetup::Step::None);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, 503);
        EXPECT_NE(failed->body.find("GameStream runtime setup is required"), std::string::npos);

        // The reply may be sent before the clean-up has finished, so the books are polled.
        EXPECT_TRUE(eventually([&] { return books_empty(host, "viewer-1"); }));
        // A capture that failed to start has nothing to stop, so that row is left out even if the
        // attempt was counted.
        if (host.backend->starts() > captures_before && !c.capture_fails) {
            const auto capture = host.backend->last_capture();
            EXPECT_TRUE(eventually([&] { return capture->stopped(); })) << "the capture is stopped";
        }
        // A round whose media output failed has no media of its own to look at. In the others both
        // peer cells must have been emptied.
        if (const auto media = host.setup->last_media(); media && c.step != FaultyLaunchSetup::Step::MediaOutput) {
            EXPECT_FALSE(media->video_peer_cell->snapshot()->peer);
            EXPECT_FALSE(media->audio_peer_cell->snapshot()->peer);
        }
        if (c.step == FaultyLaunchSetup::Step::ControlRegistration) {
            // The registration that went through is withdrawn from the actor.
            testing_support::ScriptedViewer viewer(
                udp::endpoint(kLoopback, host.inspect()->transport->control_local.port()),
                *host.setup->last_control_secret());
            // The viewer uses the very secret that was registered. The same request gets an answer
            // in a successful launch, so silence means the actor has dropped the session.
            viewer.send(testing_support::media_ready_request(1));
            EXPECT_FALSE(viewer.receive(300ms));
        }
        // The token was spent by the commit.
        EXPECT_EQ(host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-1", *token))->status, 401);

        // A fresh admission has to launch on the same host, which shows that the failure left
        // nothing in the way. The cancel then empties the books for the next round.
        const auto retry = host.authorize("viewer-1");
        const auto launched = host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-1", *retry));
        ASSERT_EQ(launched->status, 200) << launched->body;
        EXPECT_EQ(host.request(NvHttpEndpoint::Cancel, claim("viewer-1", *retry))->status, 200);
        EXPECT_TRUE(books_empty(host, "viewer-1"));
    }
}

TEST(HostRuntimeLaunch, RefusalsBeforeTheCommitKeepTheAdmission) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto token = host.authorize("viewer-1");
    ASSERT_TRUE(token);
    struct Case {
        const char* name;
        std::string display_id;
        std::optional<std::string> relayed;
        std::uint16_t status;
    };
    // "+7" parses as 7 and is refused because display 7 was not chosen beforehand; the first two
    // ids do not parse at all. The last row has a good query but comes in for another viewer,
    // hence 401 instead of 400.
    const Case cases[] = {
        {"display id with a space", "7 ", std::nullopt, 400},
        {"negative display id", "-1", std::nullopt, 400},
        {"display never chosen", "+7", std::nullopt, 400},
        {"relayed for another viewer", "", "viewer-2", 401},
    };
    for (const auto& c : cases) {
        auto query = host.launch_query("viewer-1", *token);
        // An empty id leaves the query as the harness built it.
        if (!c.display_id.empty()) query["display_id"] = c.display_id;
        const auto refused = host.request(NvHttpEndpoint::Launch, query, c.relayed);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, c.status) << c.name;
    }
    // The same token still launches after four refusals, and a count of one start shows that none
    // of them got as far as a capture.
    EXPECT_EQ(host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-1", *token))->status, 200);
    EXPECT_EQ(host.backend->starts(), 1u);
}

TEST(HostRuntimeLaunch, ARelayedViewerIsRemoteAndItsBitrateClamped) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto token = host.authorize("viewer-1", kRuntimeHostId, true);
    auto query = host.launch_query("viewer-1", *token);
    query["bitrate"] = "50000";
    query["cursorprotocol"] = "1";
    const auto launched = host.request(NvHttpEndpoint::Launch, query, "viewer-1");
    ASSERT_EQ(launched->status, 200) << launched->body;
    // The viewer asked for 50000 and is told 30000, the figure the session also records, so both
    // sides work with the same rate.
    EXPECT_NE(launched->body.find("<bitrate>30000</bitrate>"), std::string::npos);
    EXPECT_NE(launched->body.find("<cursorinvideo>1</cursorinvideo>"), std::string::npos);
    // Taken as a copy, so it does not depend on how long the inspection lives.
    const auto session = host.inspect()->active_sessions.begin()->second;
    EXPECT_TRUE(session.keyframe_pacing);
    EXPECT_EQ(session.stream.bitrate_kbps, 30000u);
    EXPECT_TRUE(host.setup->captures().back().second.capture_cursor);
}

TEST(HostRuntimeLaunch, ARequestOfAnEarlierInstanceIsRefused) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto old_instance = host.inspect()->instance;
    ASSERT_TRUE(host.stop());
    ASSERT_TRUE(host.start());
    // Authorised in the new run, so the stale instance number is what causes the refusal.
    ASSERT_TRUE(host.authorize("viewer-1"));
    PortableNvHttpRequest request{.endpoint = NvHttpEndpoint::ServerInfo};
    const auto refused = host.handle(std::move(request), NvHttpDirectOrigin{kLoopback}, old_instance);
    EXPECT_EQ(refused.error().message(), "portable GameStream host is not running");
}

TEST(HostRuntimeViewers, RevokeEndsTheViewersSessionBeforeItReturns) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto token = host.authorize("viewer-1");
    ASSERT_EQ(host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-1", *token))->status, 200);
    const auto capture = host.backend->last_capture();
    // Admitted but not launched: the second case to revoke, with a token and no session.
    const auto pending = host.authorize("viewer-2");

    EXPECT_TRUE(host.revoke("viewer-1"));
    // Read without polling, because the revoke waits for the capture to stop and for the books to
    // be cleared.
    EXPECT_TRUE(capture->stopped());
    EXPECT_TRUE(books_empty(host, "viewer-1"));
    // The list covers admitted viewers too: viewer-2 has not launched.
    EXPECT_EQ(host.session_snapshot(), (std::vector<std::string>{"viewer-2"}));

    EXPECT_TRUE(host.revoke("viewer-2"));
    // Revoking an admission voids its token, although the token was not used.
    EXPECT_EQ(host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-2", *pending))->status, 401);
    EXPECT_TRUE(host.revoke("nobody")) << "a viewer that holds nothing";
    EXPECT_TRUE(host.session_snapshot()->empty());
    ASSERT_TRUE(host.stop());
    EXPECT_TRUE(host.revoke("viewer-1")) << "revoking on a stopped host changes nothing";
}

TEST(HostRuntimeViewers, SnapshotListsViewersInByteOrder) {
    HostRuntimeHarness host;
    EXPECT_EQ(host.session_snapshot().error().message(), "portable GameStream host is not running");
    ASSERT_TRUE(host.start());
    for (const char* viewer : {"b", "a", "B"}) ASSERT_TRUE(host.authorize(viewer));
    EXPECT_EQ(host.authorize("").error().message(), "invalid GameStream host or viewer identity");
    // Capitals sort before small letters by byte value: 'B' is 0x42, 'a' is 0x61. The refused
    // empty id has left no entry.
    EXPECT_EQ(host.session_snapshot(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(HostRuntimeViewers, ANewIdentityWaitsUntilNoSessionRuns) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto token = host.authorize("viewer-1");
    ASSERT_EQ(host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-1", *token))->status, 200);

    // Moving to another host id would pull the identity out from under viewer-1's running session,
    // so it is refused until that session has gone.
    EXPECT_EQ(host.authorize("viewer-2", "host-2").error().message(),
              "portable GameStream host already has an active or stopping session");
    const auto same_identity = host.authorize("viewer-2");
    ASSERT_TRUE(same_identity) << "the busy check is for a change of identity only";

    ASSERT_EQ(host.request(NvHttpEndpoint::Cancel, claim("viewer-1", *token))->status, 200);
    ASSERT_TRUE(host.authorize("viewer-3", "host-2"));
    EXPECT_EQ(host.inspect()->host_id, "host-2");
    EXPECT_FALSE(host.inspect()->pending_displays.contains("viewer-2"))
        << "a rebind forgets the old identity's viewers";
    // This token was issued properly and not spent. The rebind voided it together with the rest of
    // the old identity's admissions.
    EXPECT_EQ(host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-2", *same_identity))->status, 401);
}

TEST(HostRuntimeCleanup, StopReportsTheFirstFailureAndRunsEveryStep) {
    auto mapper = std::make_shared<testing_support::ScriptedUpnpMapper>();
    const auto lease = mapper->prepare();
    HostRuntimeHarness host({}, mapper);
    ASSERT_TRUE(host.start());
    // Kept here, since the checks need the captures after the stop has taken the sessions out of
    // the books.
    std::map<GameStreamSessionId, std::shared_ptr<testing_support::SyntheticCapture>> captures;
    for (const std::string viewer : {"viewer-1", "viewer-2"}) {
        const auto token = host.authorize(viewer);
        ASSERT_EQ(host.request(NvHttpEndpoint::Launch, host.launch_query(viewer, *token))->status, 200);
        captures.emplace(host.setup->captures().back().first, host.backend->last_capture());
    }
    // Both captures fail to stop: the first failure is reported, and nothing is skipped for it.
    for (const auto& entry : captures) entry.second->fail_stop(true);

    const auto stopped = host.stop();
    ASSERT_FALSE(stopped);
    // The two captures fail with the same text, so the expected message does not depend on which
    // session is cleaned up first.
    EXPECT_EQ(stopped.error().message(),
              "GameStream capture shutdown failed: capture failed: stop capture: display vanished");
    for (const auto& entry : captures) EXPECT_EQ(entry.second->stop_calls(), 1u) << "every session is cleaned up";
    EXPECT_TRUE(lease->released()) << "the UPnP release still runs";
    EXPECT_TRUE(host.start()) << "the runtime ended stopped";
}

TEST(HostRuntimeCleanup, AFailedSessionCleanupRetiresTheHost) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    std::vector<std::string> tokens;
    std::vector<std::shared_ptr<testing_support::SyntheticCapture>> captures;
    for (const std::string viewer : {"viewer-1", "viewer-2"}) {
        tokens.push_back(*host.authorize(viewer));
        ASSERT_EQ(host.request(NvHttpEndpoint::Launch, host.launch_query(viewer, tokens.back()))->status, 200);
        captures.push_back(host.backend->last_capture());
    }
    const auto retired_instance = host.inspect()->instance;
    // The first capture's failure is what retires the host. The second one's held stop keeps that
    // retirement unfinished, long enough to see how start and stop answer in the meantime.
    captures[0]->fail_stop(true);
    captures[1]->hold_stop();

    const auto cancelled = host.request(NvHttpEndpoint::Cancel, claim("viewer-1", tokens[0]));
    ASSERT_TRUE(cancelled);
    // A failed clean-up is told to the viewer as an HTTP 500; the request itself still yields a
    // reply.
    EXPECT_EQ(cancelled->status, 500);
    EXPECT_NE(cancelled->body.find("GameStream cleanup failed"), std::string::npos);
    // The retired host's clean-up waits on the other session's capture meanwhile.
    EXPECT_EQ(host.start().error().message(), "portable GameStream host is already transitioning");
    EXPECT_EQ(host.stop().error().message(), "portable GameStream host is already transitioning");

    captures[1]->release_stop();
    // The start serves as the poll: it is refused while the retirement runs, and the first one to
    // succeed brings up the next instance.
    EXPECT_TRUE(eventually([&] { return host.start().has_value(); }));
    EXPECT_GT(host.inspect()->instance, retired_instance);
    // The host became startable again after the other session's capture had stopped as well.
    EXPECT_TRUE(captures[1]->stopped());
}

TEST(HostRuntimeCleanup, ASessionCleanupThatDiesRetiresTheHost) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto token = host.authorize("viewer-1");
    ASSERT_EQ(host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-1", *token))->status, 200);
    const auto session_id = host.setup->captures().back().first;
    const auto retired_instance = host.inspect()->instance;
    // Makes the clean-up throw partway instead of returning an error, so it ends without a result
    // of its own.
    host.backend->throw_on_input_reset(true);

    const auto terminated =
        host.commit(session_id, GameStreamControlDisposition::Terminate{}, std::make_shared<std::atomic<bool>>(true));
    // The terminate is acknowledged before the clean-up runs, so the failure cannot show in this
    // answer.
    ASSERT_TRUE(terminated) << terminated.error().message();
    // The dead clean-up settles as a failed one, which retires the host: its id blocks nothing for good.
    EXPECT_TRUE(eventually([&] { return !host.snapshot().has_value(); }));
    // Refused for as long as the retirement is under way, hence the poll.
    EXPECT_TRUE(eventually([&] { return host.start().has_value(); }));
    EXPECT_GT(host.inspect()->instance, retired_instance);
    // Switched off again so that later clean-ups with this backend run through.
    host.backend->throw_on_input_reset(false);
}

TEST(HostRuntimeCleanup, AHostCleanupThatDiesStillLeavesTheRuntimeStopped) {
    auto mapper = std::make_shared<testing_support::ScriptedUpnpMapper>();
    // Set on the lease before the start, so the exception comes when the stop releases the
    // mapping.
    mapper->prepare()->throw_on_release();
    HostRuntimeHarness host({}, mapper);
    ASSERT_TRUE(host.start());

    const auto stopped = host.stop();
    ASSERT_FALSE(stopped);
    // The exception does not escape through stop(): a clean-up that ends without a result is
    // turned into an error for the caller.
    EXPECT_EQ(stopped.error().message(),
              "portable GameStream runtime task failed: host cleanup supervisor exited without a result");
    EXPECT_TRUE(host.start()) << "a later start finds the runtime stopped";
}

// A step that never ends is given up at its limit: the clean-up goes on without it, and stop
// returns naming it. The step still owns what it uses and ends by itself later.
TEST(HostRuntimeCleanup, AStepThatHangsIsAbandonedAtItsLimitAndStopReturns) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto token = host.authorize("viewer-1");
    ASSERT_EQ(host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-1", *token))->status, 200);
    const auto session_id = host.setup->captures().back().first;
    const auto capture = host.backend->last_capture();
    capture->hold_stop();
    // In place before the stop begins, so that the warning about the abandoned step is caught.
    testing_support::CapturedLog log("lumaris_service::gamestream_host_runtime");

    // The stop runs on the harness's io context, which leaves this thread free to move the clock.
    auto stopping = asio::co_spawn(host.io.context(), host.runtime->stop(), asio::use_future);
    // The default limit, which the expected texts below spell out as 5000 ms; a new default means
    // changing them as well.
    const auto limit = PortableGameStreamHostRuntimeOptions{}.cleanup_step_limit;
    const auto deadline = host.cleanup_clock->now() + limit;
    // Both conditions are needed before the clock moves: the capture's stop has begun and the
    // limit's timer is waiting. Advancing from t before the timer was set would have it wait until
    // t + 10000 ms, and nothing would move the clock that far.
    ASSERT_TRUE(
        eventually([&] { return capture->stop_calls() == 1 && host.cleanup_clock->has_sleeper_until(deadline); }));
    host.cleanup_clock->advance(limit);
    // Real time, unlike the limit above: it turns a stop that hangs into a failed check.
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "stop waited past the step's limit";
    const auto stopped = stopping.get();
    ASSERT_FALSE(stopped);
    const auto step = fmt::format("capture stop of session {}", session_id);
    EXPECT_EQ(stopped.error().message(),
              "portable GameStream runtime task failed: " + step + " did not end within 5000 ms");
    EXPECT_TRUE(log.contains("Portable GameStream cleanup step " + step + " did not end within 5000 ms; abandoned"));
    EXPECT_TRUE(host.start()) << "the runtime ended stopped";

    // The abandoned step is still blocked inside the capture. Releasing it lets the step end and
    // shows that it could still use what it holds, even after the host has been started again.
    capture->release_stop();
    EXPECT_TRUE(eventually([&] { return capture->stopped(); }));
}

}  // namespace
}  // namespace lumaris::service
