/*
 * Drives a host runtime through a harness with a synthetic capture, checking both the answers and
 * what changed behind them. The control tests start the host, launch a viewer to get a session id
 * and its capture, then act on that session by committing operations or by sending them over the
 * control channel. A committed operation carries a shared alive flag, and clearing it is how a
 * registration is let go while work is under way. Held capture steps fix the order of two threads:
 * a hold is set before the work begins and released before its future is read, or the test would
 * hang.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "control_actor_harness.hpp"
#include "gamestream_host_runtime/host_runtime.hpp"
#include "host_runtime_harness.hpp"

// The runtime's answers to the control channel's operations, its display selection and the
// NVHTTP requests relayed over signaling. These tests bind the host's fixed port blocks on
// 127.0.0.1.
namespace lumaris::service {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing_support::eventually;
using testing_support::HostRuntimeHarness;
using testing_support::SyntheticCapture;
using Disposition = GameStreamControlDisposition;
using Response = PortableGameStreamControlResponse;
using namespace std::chrono_literals;

// Shared, so a test can clear the flag while an operation on another thread still holds it.
// Passing false gives a registration that is gone from the beginning.
ControlSessionAlive alive_flag(bool value = true) {
    return std::make_shared<std::atomic<bool>>(value);
}

template <typename Result>
std::string text_of(const Result& result) {
    // Folding success and failure into one string lets a table row expect either, and a mismatch
    // prints the actual error text.
    return result ? std::string("success") : result.error().message();
}

struct LaunchedViewer {
    GameStreamSessionId id = 0;
    // Shared with the host, so the capture's state and counters can still be read once the session
    // has been cleaned up.
    std::shared_ptr<SyntheticCapture> capture;
    std::string token;
};

// Authorises the viewer and launches it from 127.0.0.1, or relayed (a remote viewer).
LaunchedViewer launch(HostRuntimeHarness& host, const std::string& viewer_id, bool relayed = false) {
    const auto token = host.authorize(viewer_id);
    // Failures are thrown because the ASSERT macros return without a value and so cannot be used
    // in a function that has a result.
    if (!token) throw std::runtime_error(token.error().message());
    const auto launched = host.request(NvHttpEndpoint::Launch, host.launch_query(viewer_id, *token),
                                       relayed ? std::optional(viewer_id) : std::nullopt);
    if (!launched || launched->status != 200) throw std::runtime_error("launch refused");
    // Both lookups give the most recent launch, so they have to be read before another viewer
    // launches.
    return {host.setup->captures().back().first, host.backend->last_capture(), *token};
}

// Works while the session is active: at() throws for an id that has left the books, so fetch the
// capability before ending the session.
std::shared_ptr<const GameStreamSessionCapability> capability_of(HostRuntimeHarness& host, GameStreamSessionId id) {
    return host.inspect()->active_sessions.at(id).material->capability;
}

TEST(HostRuntimeControl, QualityRequestsReconfigureTheCaptureAndAnswerByVersion) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto local = launch(host, "viewer-local");
    const auto remote = launch(host, "viewer-remote", true);
    struct Case {
        const char* name;
        // A reference to one of the two viewers launched above, which live as long as the table.
        const LaunchedViewer& viewer;
        Disposition::Quality request;
        std::string answer;  // "success" or the error text
        // What the capture must hold after the row, also when the request was refused.
        GameStreamCaptureDemand applied;
        std::optional<Response> response;
    };
    const auto demand = [](std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps) {
        return GameStreamCaptureDemand{width, height, fps, kbps, GsVideoCodec::H264, false};
    };
    // The rows run in order on two live sessions and build on each other: the last one expects
    // 640x480@30 at 4000 kbps because the row before it applied that. A request that names no
    // protocol gets a bare acknowledgement, while V2 and V3 get the applied values back. Of two
    // requests for 50000 kbps, the local viewer's stays at 50000 and the remote one's becomes
    // 30000.
    const Case cases[] = {
        {"version 1 is acknowledged",
         local,
         {.bitrate_kbps = 3000, .frame_rate = 60},
         "success",
         demand(320, 240, 60, 3000),
         Response{Response::GenericAck{}}},
        {"a local viewer gets what it asks",
         local,
         {.bitrate_kbps = 50000, .frame_rate = 60, .protocol = GameStreamQualityProtocol::V3},
         "success",
         demand(320, 240, 60, 50000),
         Response{Response::Quality{320, 240, 50000, 60, GameStreamQualityProtocol::V3}}},
        {"a remote viewer's bitrate is clamped",
         remote,
         {.bitrate_kbps = 50000, .frame_rate = 30, .protocol = GameStreamQualityProtocol::V3},
         "success",
         demand(320, 240, 30, 30000),
         Response{Response::Quality{320, 240, 30000, 30, GameStreamQualityProtocol::V3}}},
        {"dimensions replace the size",
         local,
         {.bitrate_kbps = 4000,
          .frame_rate = 30,
          .dimensions = GameStreamDimensions{640, 480},
          .protocol = GameStreamQualityProtocol::V2},
         "success",
         demand(640, 480, 30, 4000),
         Response{Response::Quality{640, 480, 4000, 30, GameStreamQualityProtocol::V2}}},
        {"an impossible size keeps the capture as it was",
         local,
         {.bitrate_kbps = 2000, .frame_rate = 30, .dimensions = GameStreamDimensions{7682, 480}},
         "capture failed: invalid capture demand: 7682x480@30, bitrate=2000 kbps",
         demand(640, 480, 30, 4000),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answered = host.commit(c.viewer.id, c.request, alive_flag());
        EXPECT_EQ(text_of(answered), c.answer);
        // The text check above does not end the test, so an unexpected refusal could get here with
        // no answer to dereference.
        if (c.response && answered) {
            EXPECT_EQ(*answered, *c.response);
        }
        EXPECT_EQ(c.viewer.capture->demand(), c.applied);
        // The session's own record has to agree with the capture. After the refused row both still
        // say 4000, not the 2000 that came with the impossible size.
        EXPECT_EQ(host.inspect()->active_sessions.at(c.viewer.id).stream.bitrate_kbps, c.applied.bitrate_kbps);
    }
}

TEST(HostRuntimeControl, AQualityChangeThatEndsAfterItsSessionWasLetGoStopsTheCapture) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto viewer = launch(host, "viewer-1");
    // Set before the commit starts, so that the request blocks inside the reconfigure.
    viewer.capture->hold_reconfigure();
    const auto alive = alive_flag();
    const Disposition::Quality request{.bitrate_kbps = 5000, .frame_rate = 30};
    // The commit does not return until the reconfigure ends, so it gets its own thread while this
    // one plays the revocation.
    auto pending = std::async(std::launch::async, [&] { return host.commit(viewer.id, request, alive); });
    // A counted call shows that the request was accepted and is now inside the capture. Clearing
    // the flag sooner would test the refusal before the work instead.
    ASSERT_TRUE(eventually([&] { return viewer.capture->reconfigure_calls() == 1; }));

    alive->store(false);
    viewer.capture->release_reconfigure();
    EXPECT_EQ(text_of(pending.get()), "capture failed: GameStream control operation completed after revocation");
    EXPECT_TRUE(viewer.capture->stopped()) << "no one else is left to stop it";
}

TEST(HostRuntimeControl, OperationsForARegistrationOrSessionThatIsGoneAreRefused) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto viewer = launch(host, "viewer-1");
    const Disposition::Quality quality{.bitrate_kbps = 3000, .frame_rate = 30};

    // The flag is already cleared; the 9 passed as the registration number comes back in the
    // message.
    EXPECT_EQ(text_of(host.commit(viewer.id, quality, alive_flag(false), 9)),
              "capture failed: GameStream control registration 9 is no longer active");
    EXPECT_EQ(text_of(host.commit(viewer.id + 1000, quality, alive_flag())),
              "capture failed: GameStream session is not active");
    // Session and flag are both good here, so the refusal is for the kind of operation: a
    // heartbeat has no work for this path.
    EXPECT_EQ(text_of(host.commit(viewer.id, Disposition::Heartbeat{}, alive_flag())),
              "capture failed: control operation does not require actor work");

    // An operation that waits for the runtime while a launch holds it, and is let go meanwhile.
    const auto token = host.authorize("viewer-2");
    // Set after viewer-1 has launched, so it is viewer-2's capture start that blocks.
    host.setup->hold_capture_start();
    auto launching = std::async(std::launch::async, [&] {
        return host.request(NvHttpEndpoint::Launch, host.launch_query("viewer-2", *token));
    });
    // The first attempt was viewer-1's launch. The second means that viewer-2's launch is now
    // inside the capture start and holds the runtime.
    ASSERT_TRUE(eventually([&] { return host.setup->capture_attempts() == 2; }));
    const auto alive = alive_flag();
    auto waiting =
        std::async(std::launch::async, [&] { return host.commit(viewer.id, Disposition::Terminate{}, alive); });
    // Time for the operation to reach the runtime's lock; the launch holds it until released.
    std::this_thread::sleep_for(100ms);
    // Cleared before the launch is released. The other way round, the waiting terminate could take
    // the lock while still alive and end the session.
    alive->store(false);
    host.setup->release_capture_start();
    EXPECT_EQ(text_of(waiting.get()), "capture failed: GameStream control operation was revoked");
    EXPECT_EQ(launching.get()->status, 200);
    EXPECT_TRUE(host.inspect()->active_sessions.contains(viewer.id)) << "the revoked terminate changed nothing";

    ASSERT_TRUE(host.stop());
    EXPECT_EQ(text_of(host.commit(viewer.id, quality, alive_flag())), "capture failed: GameStream host is stopping");
}

// Takes two sessions through the two orders of terminate and lease expiry; whichever comes second
// must find the work done and not repeat it.
TEST(HostRuntimeControl, TerminateAndLeaseExpiryCleanASessionUpOnce) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto first = launch(host, "viewer-1");
    const auto second = launch(host, "viewer-2");
    // Fetched up front, because the expiry calls below need the capabilities after the sessions
    // may have left the books.
    const auto first_capability = capability_of(host, first.id);
    const auto second_capability = capability_of(host, second.id);

    // Terminate first: answered at once, cleaned up in the background; the expiry finds nothing.
    const auto terminated = host.commit(first.id, Disposition::Terminate{}, alive_flag());
    ASSERT_TRUE(terminated) << terminated.error().message();
    EXPECT_EQ(*terminated, Response{Response::GenericAck{}});
    EXPECT_TRUE(eventually([&] { return first.capture->stopped(); }));
    // Waiting for the books as well as the capture puts the expiry below after the whole clean-up,
    // not in the middle of it.
    EXPECT_TRUE(eventually([&] { return host.inspect()->cleanups_in_flight.empty(); }));
    EXPECT_TRUE(host.io.await(host.runtime->retire_inactive_session(first_capability)));
    EXPECT_EQ(text_of(host.commit(first.id, Disposition::Terminate{}, alive_flag())),
              "capture failed: GameStream session is not active");

    // Lease expiry first: it waits for the clean-up; a terminate then finds the session gone.
    EXPECT_TRUE(host.io.await(host.runtime->retire_inactive_session(second_capability)));
    EXPECT_TRUE(second.capture->stopped());
    EXPECT_EQ(text_of(host.commit(second.id, Disposition::Terminate{}, alive_flag())),
              "capture failed: GameStream session is not active");
    // Both captures are known to be stopped, so a total of 2 means one stop each; a repeated
    // clean-up would make it 3.
    EXPECT_EQ(first.capture->stop_calls() + second.capture->stop_calls(), 2u);
    EXPECT_TRUE(host.inspect()->active_sessions.empty());
    EXPECT_TRUE(host.session_snapshot()->empty());
}

TEST(HostRuntimeControl, DisplayModesReportTheCurrentSizeAndModeChangesAreTheBackendsToRefuse) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto viewer = launch(host, "viewer-1");
    const auto modes = host.commit(viewer.id, Disposition::DisplayModes{}, alive_flag());
    ASSERT_TRUE(modes) << modes.error().message();
    // The parentheses around the expected value keep the commas inside its braces from being read
    // as further macro arguments.
    EXPECT_EQ(
        *modes,
        (Response{Response::DisplayModes{.modes = {{320, 240, 0, true}}, .current = GameStreamDimensions{320, 240}}}));
    // The change of mode gets as far as the backend, whose own reason comes back behind the prefix
    // "display operation failed".
    EXPECT_EQ(text_of(host.commit(viewer.id, Disposition::DisplayResolution{{640, 480}}, alive_flag())),
              "display operation failed: the synthetic display has one mode");
}

// Sends requests over the UDP control port with the session's control secret instead of calling
// commit. The number given to each request, 1 to 3, is the one expected back in its
// acknowledgement.
TEST(HostRuntimeControl, TheViewersControlChannelReachesTheRuntime) {
    HostRuntimeHarness host;
    ASSERT_TRUE(host.start());
    const auto viewer = launch(host, "viewer-1");
    const auto material = host.inspect()->active_sessions.at(viewer.id).material;
    testing_support::ScriptedViewer channel(
        udp::endpoint(asio::ip::make_address("127.0.0.1"), host.inspect()->transport->control_local.port()),
        material->secrets->control_secret());
    channel.send(testing_support::media_ready_request(1));
    EXPECT_EQ(channel.receive(), generic_ack_plaintext(1));

    // The synthetic backend offers no live quality control, so the viewer asks in version 1.
    channel.send(testing_support::quality_v1_request(2, 4000, 60));
    EXPECT_EQ(channel.receive(), generic_ack_plaintext(2));
    // Read without polling: the test relies on the acknowledgement being sent after the new demand
    // is in place.
    EXPECT_EQ(viewer.capture->demand().bitrate_kbps, 4000u);
    EXPECT_EQ(viewer.capture->demand().fps, 60u);

    channel.send(testing_support::terminate_request(3));
    EXPECT_EQ(channel.receive(), generic_ack_plaintext(3));
    // A terminate is acknowledged before its clean-up has ended, so the capture and the books are
    // polled.
    EXPECT_TRUE(eventually([&] { return viewer.capture->stopped(); }));
    EXPECT_TRUE(eventually([&] { return host.inspect()->active_sessions.empty(); }));
}

TEST(HostRuntimeDisplay, ALaunchedViewersCaptureMovesAndRestartsOnlyForAnotherDisplay) {
    HostRuntimeHarness host({.other_displays = {{2, {640, 480}}}});
    ASSERT_TRUE(host.start());
    const auto viewer = launch(host, "viewer-1");
    // The launch may have asked for keyframes already, so the checks below count from here.
    const auto keyframes = viewer.capture->keyframe_requests().size();

    // Display 0 is the one already captured: the answer gives its size, and the closing false says
    // that nothing was switched. Display 2 below answers true.
    EXPECT_EQ(host.set_display("viewer-1", std::nullopt, 0), (GameStreamDisplaySelection{0, 320, 240, false}));
    EXPECT_EQ(viewer.capture->keyframe_requests().size(), keyframes) << "the same stream needs no keyframe";
    // Once a viewer has launched its token does not count here: this text was not issued by the
    // host, and the switch still goes through.
    EXPECT_EQ(host.set_display("viewer-1", "ignored", 2), (GameStreamDisplaySelection{2, 640, 480, true}));
    EXPECT_EQ(viewer.capture->display(), 2u);
    EXPECT_EQ(viewer.capture->keyframe_requests().size(), keyframes + 1) << "the new stream starts with one";

    // The capture moves before the size is read: the failure is reported all the same.
    EXPECT_EQ(text_of(host.set_display("viewer-1", std::nullopt, 9)),
              "capture failed: read current display dimensions: native bridge returned -21004");
    EXPECT_EQ(viewer.capture->display(), 9u);

    ASSERT_TRUE(host.stop());
    EXPECT_EQ(text_of(host.set_display("viewer-1", std::nullopt, 0)), "portable GameStream host is not running");
}

TEST(HostRuntimeDisplay, APendingViewerRecordsItsChoiceWithItsOwnCurrentToken) {
    HostRuntimeHarness host({.other_displays = {{2, {640, 480}}}});
    ASSERT_TRUE(host.start());
    const auto first = host.authorize("viewer-1");
    const auto other = host.authorize("viewer-2");
    // The host is running throughout. The same text answers a missing token, another viewer's
    // token, a viewer without an admission and, further down, an outdated token.
    constexpr char kNotRunning[] = "portable GameStream host is not running";

    EXPECT_EQ(text_of(host.set_display("viewer-1", std::nullopt, 2)), kNotRunning);
    EXPECT_EQ(text_of(host.set_display("viewer-1", *other, 2)), kNotRunning);
    EXPECT_EQ(text_of(host.set_display("viewer-3", *first, 2)), kNotRunning);
    // The closing false fits a viewer with no capture to move yet: the choice is just recorded for
    // its launch.
    EXPECT_EQ(host.set_display("viewer-1", *first, 2), (GameStreamDisplaySelection{2, 640, 480, false}));
    EXPECT_EQ(text_of(host.set_display("viewer-1", *first, 9)),
              "capture failed: read current display dimensions: native bridge returned -21004")
        << "and the earlier choice stays";

    // A new admission forgets the choice, and the old token can no longer make one.
    const auto second = host.authorize("viewer-1");
    auto query = host.launch_query("viewer-1", *second);
    query["display_id"] = "2";
    // Display 2 was chosen under the first admission, so the query is refused with 400. The
    // refusal does not spend the second token: the same query succeeds below once the choice has
    // been made again.
    EXPECT_EQ(host.request(NvHttpEndpoint::Launch, query)->status, 400);
    EXPECT_EQ(text_of(host.set_display("viewer-1", *first, 2)), kNotRunning);

    ASSERT_TRUE(host.set_display("viewer-1", *second, 2));
    ASSERT_EQ(host.request(NvHttpEndpoint::Launch, query)->status, 200);
    EXPECT_EQ(host.backend->last_capture()->display(), 2u) << "the launch captures the chosen display";
}

TEST(HostRuntimeSignaling, PathsAndQueriesAreCheckedBeforeTheRuntime) {
    HostRuntimeHarness host;
    std::map<std::string, std::string> seventeen;
    // Seventeen well-formed pairs, so it is their number that gets refused.
    for (int k = 0; k < 17; ++k) seventeen["key" + std::to_string(k)] = "v";
    struct Case {
        const char* path;
        std::map<std::string, std::string> query;
        std::uint16_t status;
        const char* text;
    };
    // Paths are matched exactly: a query string left in the path or a capital letter gives 404.
    // The last row has a single pair and is refused for the space in its key.
    const Case cases[] = {
        {"/pair", {}, 410, "Legacy pairing is disabled"},
        {"/serverinfo?uniqueid=viewer-1", {}, 404, "Not Found"},
        {"/Launch", {}, 404, "Not Found"},
        {"/serverinfo", seventeen, 400, "Bad Request"},
        {"/serverinfo", {{"bad key", "v"}}, 400, "Bad Request"},
    };
    // Stopped and running alike: the runtime is never reached.
    for (const bool running : {false, true}) {
        if (running) {
            ASSERT_TRUE(host.start());
        }
        for (const auto& c : cases) {
            const auto reply = host.relay("viewer-1", c.path, c.query);
            // The refusal is an ordinary HTTP reply, even while the host is stopped. An accepted
            // path on a stopped host gives an error instead, as the next test shows.
            ASSERT_TRUE(reply) << c.path << ": " << reply.error().message();
            EXPECT_EQ(reply->status, c.status) << c.path;
            EXPECT_NE(reply->body.find(c.text), std::string::npos) << c.path << ": " << reply->body;
        }
    }
}

TEST(HostRuntimeSignaling, ARelayedRequestIsServedLikeADirectOneForTheRelayedViewer) {
    HostRuntimeHarness host;
    EXPECT_EQ(text_of(host.relay("viewer-1", "/serverinfo", {})), "portable GameStream host is not running");
    ASSERT_TRUE(host.start());
    // Running but without an authorised viewer, the host does reply, with 503 rather than the
    // error a stopped host gives.
    const auto unauthorised = host.relay("viewer-1", "/serverinfo", {});
    EXPECT_EQ(unauthorised->status, 503);
    EXPECT_NE(unauthorised->body.find("GameStream host is not authorized"), std::string::npos);

    const auto token = host.authorize("viewer-1");
    const auto information = host.relay("viewer-1", "/serverinfo", {{"uniqueid", "viewer-1"}});
    EXPECT_EQ(information->status, 200);
    EXPECT_NE(information->body.find("<EncoderName>synthetic H.264</EncoderName>"), std::string::npos)
        << "the backend names its encoder: " << information->body;
    // Query and token are viewer-1's and in order; the relayed identity alone differs. The 401
    // leaves the token unspent, as the launch below shows.
    EXPECT_EQ(host.relay("viewer-2", "/launch", host.launch_query("viewer-1", *token))->status, 401)
        << "the relayed viewer is the one the service vouched for";
    const auto launched = host.relay("viewer-1", "/launch", host.launch_query("viewer-1", *token));
    ASSERT_EQ(launched->status, 200) << launched->body;
    EXPECT_TRUE(host.inspect()->active_sessions.begin()->second.keyframe_pacing) << "a relayed viewer is remote";
    // The launch has used up the token for launching, yet the cancel still has to present it to
    // claim the session.
    EXPECT_EQ(
        host.relay("viewer-1", "/cancel", {{"uniqueid", "viewer-1"}, {"hostid", "host-1"}, {"launch_token", *token}})
            ->status,
        200);
    // Not polled: the cancel answers after the session has been cleaned up.
    EXPECT_TRUE(host.inspect()->active_sessions.empty());
}

}  // namespace
}  // namespace lumaris::service
