/*
 * Tests how a streaming media session changes bitrate, frame rate and picture height, both on
 * request and by its own adaptation. openStreaming must come first: it takes the session through
 * media-ready, the punch pass and the first key-frame request. After that a test either asks for a
 * change and calls serve, or calls tick, which fills the statistics window, moves the clock by a
 * second and serves what the session sent. A change shows in the figures once the double's commit
 * has been taken, and `taken` is the shared count by which serve knows its answers have arrived.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include <QtEndian>

#include "await_task.hpp"
#include "control_host_double.hpp"
#include "fake_clock.hpp"
#include "gamestream/gamestream_media_session.hpp"
#include "qt_printers.hpp"
#include "session_harness.hpp"
#include "session_log_capture.hpp"
#include "task_probe.hpp"

// Quality control of a media session whose control path leads to a double of the host's control
// port on loopback. The double commits what the test tells it to; the clock moves only when the
// test moves it, a second per statistics tick.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::ControlHostDouble;
using testing::waitUntil;

// What one quality request asked for.
struct QualityAsked {
    std::uint32_t sequence = 0;
    int protocol = 0;
    int kbps = 0;
    int fps = 0;
    int width = 0;
    int height = 0;

    // The fields begin after five leading bytes: the protocol at 5, bitrate at 7, frame rate at
    // 11, then 16-bit width and height at 15 and 17, all little-endian. It reads up to byte 18
    // without checking the length, so pass it quality requests only, as serve does. The cast to an
    // unsigned byte keeps values above 127 from turning negative.
    static QualityAsked from(const ControlHostDouble::Datagram& datagram) {
        const char* bytes = datagram.plaintext.constData();
        return {datagram.sequence(),
                static_cast<std::uint8_t>(bytes[5]),
                static_cast<int>(qFromLittleEndian<std::uint32_t>(bytes + 7)),
                static_cast<int>(qFromLittleEndian<std::uint32_t>(bytes + 11)),
                qFromLittleEndian<std::uint16_t>(bytes + 15),
                qFromLittleEndian<std::uint16_t>(bytes + 17)};
    }
};

// Builds the short commit (size only, 8 bytes) or the long one (size, bitrate and frame rate, 16
// bytes). Whether `kbps` is given decides the form, and `fps` must then be given too because it is
// dereferenced. The buffer can start uninitialised since each form writes all of its bytes.
QByteArray commitPlaintext(std::uint32_t sequence, int width, int height, std::optional<int> kbps = std::nullopt,
                           std::optional<int> fps = std::nullopt) {
    QByteArray payload(kbps ? 16 : 8, Qt::Uninitialized);
    qToLittleEndian<std::uint32_t>(width, payload.data());
    qToLittleEndian<std::uint32_t>(height, payload.data() + 4);
    if (kbps) {
        qToLittleEndian<std::uint32_t>(*kbps, payload.data() + 8);
        qToLittleEndian<std::uint32_t>(*fps, payload.data() + 12);
    }
    return testing::controlPlaintext(0x13, sequence, payload);
}

class GameStreamQualityControlTest : public ::testing::Test {
protected:
    // Dropping the media comes before the wait, so that its remaining work can end and the tracker
    // can come to rest.
    void TearDown() override {
        media.reset();
        EXPECT_TRUE(testing::waitWithin(work->quiesce(), 5s));
        // The media's sockets go with a later turn of the loop, which a test that ends gives them here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Opens the media towards the double, which acknowledges media-ready and the key-frame request
    // of the new path, and starts streaming with `quality`.
    void openStreaming(GameStreamQualitySetup quality) {
        // Set here rather than in setup(), so that every test's state changes land in `reported`.
        quality.reportState = [this](const GsSessionStateChange& change) { reported.append(change); };
        GameStreamLaunchedStream stream{
            .hostAddress = QStringLiteral("127.0.0.1"),
            .udpTargets = {host.target()},
            .keys = keys,
            .hostSessionNumber = 77,
            .inputProtocolVersion = 2,
            .hostRequest =
                [](GameStreamControlCall) {
                    // Answers an HTTP request to the host at once with status 200 and an empty
                    // body. The coroutine lambda captures nothing, which matters because the
                    // lambda object is gone as soon as it has been called.
                    return []() -> QCoro::Task<std::expected<PinnedNvHttpResponse, GameStreamError>> {
                        co_return PinnedNvHttpResponse{200, {}};
                    }();
                },
            .quality = std::move(quality)};
        // Opening stays pending until three things have happened in order: media-ready is
        // acknowledged, a first punch pass goes out, and the clock moves on by 60 ms. Hence the
        // probe, with the test playing the host in between.
        const testing::TaskProbe<std::expected<void, GameStreamError>> opening(
            media->open(std::move(stream), [this] { return current; }));
        const auto mediaReady = host.control.take();
        ASSERT_EQ(mediaReady.size(), 1);
        host.control.acknowledge(mediaReady.first().sequence(), media->controlPort());
        ASSERT_TRUE(waitUntil([&] { return !host.audio.take().isEmpty(); })) << "the first punch pass";
        clock.advance(60ms);
        ASSERT_TRUE(opening.settled() && opening.value().has_value());
        // Listening begins only now, so the acknowledgement of media-ready is not in the count
        // that serve compares against.
        media->setControlLivenessListener([this] { ++taken; });
        media->startStreaming([this] { return current; });
        // Acknowledges the key-frame request that the new path sends, so that tests start with
        // nothing outstanding.
        serve();
    }

    // Lets the session send what it queued, then answers: quality requests with a commit of what
    // they asked (unless `commit` says otherwise), everything else with an acknowledgement; waits
    // until the session has taken every answer (but the commits, unless `commitsTaken`).
    QList<QualityAsked> serve(const std::function<std::optional<QByteArray>(const QualityAsked&)>& commit = {},
                              bool commitsTaken = true) {
        // What the session queued goes out from the event loop, so the loop is turned before the
        // double's datagrams are collected.
        for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
        QList<QualityAsked> asked;
        // Read before an answer goes out, so that the wait at the end counts from the right place.
        const int before = taken;
        int answers = 0;
        for (const auto& datagram : host.control.take()) {
            EXPECT_TRUE(datagram.authentic);
            // Type 8 is the quality request; other types need no more than an acknowledgement.
            if (datagram.type() != 8) {
                host.control.acknowledge(datagram.sequence(), media->controlPort());
                ++answers;
                continue;
            }
            const QualityAsked request = QualityAsked::from(datagram);
            asked.append(request);
            // The default reply is the long commit, which fits protocol 3; a protocol 2 test has
            // to pass its own `commit`. A request with width or height 0 is answered as 1920 by
            // 1080.
            const auto reply =
                commit
                    ? commit(request)
                    : std::optional(commitPlaintext(request.sequence, request.width ? request.width : 1920,
                                                    request.height ? request.height : 1080, request.kbps, request.fps));
            // A callback that returns nothing leaves the request unanswered, and so still pending
            // in the session.
            if (!reply) continue;
            host.control.send(*reply, media->controlPort());
            // A commit that the session refuses does not raise `taken`. Tests that send one pass
            // false, or the wait below would run out.
            if (commitsTaken) ++answers;
        }
        EXPECT_TRUE(waitUntil([&] { return taken >= before + answers; }));
        return asked;
    }

    // One statistics tick over a window with frames, and congestion or decoder pressure as given.
    QList<QualityAsked> tick(bool congested, bool pressure) {
        // The window is filled before the clock moves, because the tick set off by the advance is
        // what reads it. One incomplete frame is enough to count as congestion, and one
        // back-pressure event as decoder pressure. Since it ends in the default serve(), use it
        // with protocol 3.
        auto& window = media->statsWindow();
        window.receivedFrames = 60;
        window.decodedFrames = 60;
        window.incompleteFrames = congested ? 1 : 0;
        window.backPressureEvents = pressure ? 1 : 0;
        clock.advance(1s);
        return serve();
    }

    // Launch and target values start out equal, so a later difference between them comes from a
    // request or from adaptation.
    GameStreamQualitySetup setup(int protocol, bool dimensions, int width = 1920, int height = 1080) const {
        return {.protocol = protocol,
                .dimensions = dimensions,
                .width = width,
                .height = height,
                .initialBitrateKbps = 20000,
                .targetBitrateKbps = 20000,
                .launchFps = 60,
                .targetFps = 60};
    }

    testing::FakeClock clock;
    GameStreamSessionKeys keys{testing::repeatedKey('v'), testing::repeatedKey('a'), testing::repeatedKey('i')};
    // Built from `keys`, so it has to be declared after them.
    testing::HostPortsDouble host{keys};
    std::shared_ptr<AsyncQuiescenceTracker> work = std::make_shared<AsyncQuiescenceTracker>();
    std::shared_ptr<GameStreamMediaSession> media = std::make_shared<GameStreamMediaSession>(
        GameStreamMediaServices{clock, work, {QStringLiteral("127.0.0.1"), 9}});
    // The answer given to the media whenever it asks whether its session is still the current one;
    // it stays true in these tests.
    bool current = true;
    int taken = 0;
    QList<GsSessionStateChange> reported;
};

TEST_F(GameStreamQualityControlTest, LastingCongestionStepsBitrateAndFrameRateDownToTheirFloors) {
    testing::SessionLogCapture log;
    openStreaming(setup(3, false));
    struct Step {
        std::chrono::seconds at;
        int kbps;
        int fps;
    };
    QList<Step> bitrateSteps;
    QList<Step> fpsSteps;
    auto previous = media->qualityFigures();
    for (auto second = 1s; second <= 30s; second += 1s) {
        const auto asked = tick(true, true);
        // Both the bitrate and the frame rate want to change here, yet a single tick may send one
        // request at most.
        EXPECT_LE(asked.size(), 1) << "one request on the wire";
        const auto figures = media->qualityFigures();
        // Steps are read from the committed figures and not from the requests, so a change counts
        // only once the host has agreed to it.
        if (figures.currentBitrateKbps != previous.currentBitrateKbps)
            bitrateSteps.append({second, figures.currentBitrateKbps, figures.currentFps});
        if (figures.currentFps != previous.currentFps)
            fpsSteps.append({second, figures.currentBitrateKbps, figures.currentFps});
        previous = figures;
    }
    QList<int> rates;
    for (const Step& step : bitrateSteps) rates.append(step.kbps);
    // Each step takes 70 % of the last: 20000, 14000, 9800, 6860. The next would be 4802, so the
    // floor of 5000 applies.
    EXPECT_EQ(rates, (QList<int>{14000, 9800, 6860, 5000}));
    for (qsizetype index = 1; index < bitrateSteps.size(); ++index) {
        EXPECT_GE(bitrateSteps[index].at - bitrateSteps[index - 1].at, 3s) << index;
    }
    QList<int> frameRates;
    for (const Step& step : fpsSteps) frameRates.append(step.fps);
    // Each step takes 85 %, rounded: 60 gives 51, then 43.35 becomes 43 and 36.55 becomes 37.
    // After 26 the result would be 22.1, so the floor of 24 applies.
    EXPECT_EQ(frameRates, (QList<int>{51, 43, 37, 31, 26, 24}));
    for (qsizetype index = 1; index < fpsSteps.size(); ++index) {
        EXPECT_GE(fpsSteps[index].at - fpsSteps[index - 1].at, 3s) << index;
    }
    // Adaptation lowers the current rate only; the target stays where the user left it.
    EXPECT_EQ(media->qualityFigures().targetBitrateKbps, 20000);
    // The loss in this line is zero, so the incomplete frame alone brought the rate down.
    EXPECT_TRUE(log.contains(QStringLiteral(
        "INFO Adaptive bitrate: host acknowledged derate to 14000kbps (loss=0.00%, incompleteFrames=1)")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "INFO Adaptive fps: decoder cannot sustain the stream, requesting 51fps (target 60fps, ceiling 60fps, "
        "backpressure=1, presentationSkips=0)")));
    ASSERT_FALSE(reported.isEmpty());
    EXPECT_EQ(reported.last().stats->counters, (std::array<qint64, 5>{0, 60, 60, 0, 0}));
}

TEST_F(GameStreamQualityControlTest, CleanTimeRaisesTheRateAndProbesPastTheFailureGuardSlowly) {
    testing::SessionLogCapture log;
    openStreaming(setup(3, false));
    // This is second 1, and a single congested tick is enough: 20000 * 0.7 = 14000. The loop below
    // therefore starts at second 2.
    ASSERT_EQ(tick(true, false).size(), 1);
    ASSERT_EQ(media->qualityFigures().currentBitrateKbps, 14000);

    QList<std::pair<std::chrono::seconds, int>> raises;
    int rate = 14000;
    for (auto second = 2s; second <= 120s && rate < 18000; second += 1s) {
        tick(false, false);
        const int now = media->qualityFigures().currentBitrateKbps;
        if (now != rate) raises.append({second, now});
        rate = now;
    }
    ASSERT_EQ(raises.size(), 4);
    // Raises go up by 1000 after 12 s without trouble: 1 + 12 = 13, then 25. Reaching 17000, which
    // is 85 % of the rate that failed, takes 60 s instead (25 + 60 = 85), and the next raise is
    // back to 12 s (97).
    EXPECT_EQ(raises[0], std::make_pair(13s, 15000));
    EXPECT_EQ(raises[1], std::make_pair(25s, 16000));
    EXPECT_EQ(raises[2], std::make_pair(85s, 17000)) << "the guard of 85 % of 20000 is crossed after 60 s";
    EXPECT_EQ(raises[3], std::make_pair(97s, 18000));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "INFO Adaptive bitrate: host acknowledged additive raise to 17000kbps (target 20000kbps, slow failure-ceiling "
        "probe)")));
}

TEST_F(GameStreamQualityControlTest, TheOutputHeightStepsDownUnderCongestionAndBackUpToTheUsersCeiling) {
    openStreaming(setup(3, true, 2560, 1440));
    const testing::TaskProbe<std::optional<bool>> limited(media->requestQualityChange(20000, 60, 1000));
    const auto manual = serve();
    ASSERT_EQ(manual.size(), 1);
    // The width follows the launched shape: 2560 * 1000 / 1440 = 1777.8, rounded to 1778.
    EXPECT_EQ(std::make_pair(manual.first().width, manual.first().height), std::make_pair(1778, 1000));
    ASSERT_EQ(limited.value(), true);

    QList<std::pair<std::chrono::seconds, int>> heights;
    int asked = 1000;
    for (auto second = 1s; second <= 80s; second += 1s) {
        for (const QualityAsked& request : tick(second <= 10s, false)) {
            // Requests for another bitrate repeat the present height, so only a height that
            // differs from the last one is recorded.
            if (request.height != asked) heights.append({second, request.height});
            asked = request.height;
            EXPECT_EQ(request.width, request.height == 900 ? 1600 : 1778);
        }
    }
    ASSERT_EQ(heights.size(), 2);
    EXPECT_EQ(heights[0], std::make_pair(8s, 900)) << "three congested ticks, 8 s after the user's change";
    // Congestion ends with second 10, so the first clean tick is second 11, and 11 + 45 = 56. The
    // loop runs on to second 80 to show that the height does not climb past the 1000 the user
    // chose.
    EXPECT_EQ(heights[1], std::make_pair(56s, 1000)) << "45 s clean from the first clean tick";
    // The figure still gives the launched height, not the user's lower choice.
    EXPECT_EQ(media->qualityFigures().dynamicResolutionCeilingHeight, 1440);
}

TEST_F(GameStreamQualityControlTest, OnlyTheNewestOfTwoQuickManualChangesIsApplied) {
    openStreaming(setup(3, true));
    const testing::TaskProbe<std::optional<bool>> first(media->requestQualityChange(8000, 30, 720));
    // Leaving the request unanswered keeps it on the wire, which is what makes the second one
    // wait.
    const auto asked = serve([](const QualityAsked&) { return std::nullopt; });
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().height, 720);
    EXPECT_EQ(asked.first().width, 1280);
    const testing::TaskProbe<std::optional<bool>> second(media->requestQualityChange(12000, 50, 0));
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    EXPECT_TRUE(host.control.take().isEmpty()) << "the second waits for the first";

    // The commit matches the first request exactly, yet that request reports false, because a
    // newer one had already replaced it.
    host.control.send(commitPlaintext(asked.first().sequence, 1280, 720, 8000, 30), media->controlPort());
    ASSERT_TRUE(waitUntil([&] { return first.settled(); }));
    EXPECT_EQ(first.value(), false) << "superseded";
    const auto next = serve();
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next.first().height, 1080) << "height 0 asks for the launched height";
    ASSERT_TRUE(second.settled());
    EXPECT_EQ(second.value(), true);
    const auto figures = media->qualityFigures();
    // All the figures come from the second request; the 8000 kbps, 30 frames and 720 lines
    // committed for the first have left no trace.
    EXPECT_EQ(figures.currentBitrateKbps, 12000);
    EXPECT_EQ(figures.targetBitrateKbps, 12000);
    EXPECT_EQ(figures.currentFps, 50);
    EXPECT_EQ(figures.targetFps, 50);
    EXPECT_EQ(figures.dynamicResolutionCeilingHeight, 1080);
}

TEST_F(GameStreamQualityControlTest, ACommitOfTheWrongShapeOrOrderIsRefusedAndItsRequestNotApplied) {
    testing::SessionLogCapture log;
    openStreaming(setup(3, false));
    // The reply has the right sequence but the short form, which carries no bitrate or frame rate:
    // 5 leading bytes and 8 of payload. The refusal settles the request instead of leaving it to
    // wait.
    const testing::TaskProbe<std::optional<bool>> wrongShape(media->requestQualityChange(8000, 30, 0));
    const auto asked =
        serve([](const QualityAsked& request) { return commitPlaintext(request.sequence, 1920, 1080); }, false);
    ASSERT_EQ(asked.size(), 1);
    ASSERT_TRUE(waitUntil([&] { return wrongShape.settled(); }));
    EXPECT_EQ(wrongShape.value(), false) << "a 13-byte commit under protocol 3";
    EXPECT_TRUE(log.contains(QStringLiteral("WARN Rejected quality commit shape for negotiated v3 (sequence=%1)")
                                 .arg(asked.first().sequence)));
    EXPECT_EQ(media->qualityFigures().currentBitrateKbps, 20000);

    // A proper commit afterwards still works, so the refused one has not blocked the path.
    const testing::TaskProbe<std::optional<bool>> applied(media->requestQualityChange(9000, 30, 0));
    const auto newer = serve();
    ASSERT_EQ(newer.size(), 1);
    EXPECT_EQ(applied.value(), true);
    EXPECT_EQ(media->qualityFigures().currentBitrateKbps, 9000);

    const testing::TaskProbe<std::optional<bool>> older(media->requestQualityChange(7000, 30, 0));
    // This commit has the right shape and the values asked for; its sequence, one below that of an
    // already finished request, is the only thing wrong with it.
    const auto stale = serve(
        [&](const QualityAsked&) { return commitPlaintext(newer.first().sequence - 1, 1920, 1080, 7000, 30); }, false);
    ASSERT_EQ(stale.size(), 1);
    // Waits for the log line because the ignored commit settles nothing else that could be waited
    // for.
    ASSERT_TRUE(waitUntil([&] { return log.lines().filter(QStringLiteral("Ignored quality commit")).size() == 1; }));
    EXPECT_FALSE(older.settled()) << "a commit for a sequence not pending changes nothing";
    EXPECT_TRUE(log.contains(
        QStringLiteral("DEBUG Ignored quality commit without a matching pending protocol request (sequence=%1)")
            .arg(newer.first().sequence - 1)));
    EXPECT_EQ(media->qualityFigures().currentBitrateKbps, 9000);
}

TEST_F(GameStreamQualityControlTest, UnderProtocolTwoTheFrameRateMovesOnlyWithACommit) {
    openStreaming(setup(2, true));
    const testing::TaskProbe<std::optional<bool>> change(media->requestQualityChange(9000, 30, 0));
    // The default reply of serve() is the long form, so this test builds the short one that
    // protocol 2 uses. It carries no bitrate or frame rate, and the session takes both from its
    // own request once the commit arrives.
    const auto asked = serve(
        [](const QualityAsked& request) { return commitPlaintext(request.sequence, request.width, request.height); });
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().protocol, 2);
    ASSERT_TRUE(change.settled() && change.value() == true);
    EXPECT_EQ(media->qualityFigures().currentFps, 30) << "the smaller of 60 and the 30 asked for";
    EXPECT_EQ(media->qualityFigures().currentBitrateKbps, 9000);
    ASSERT_FALSE(reported.isEmpty());
    EXPECT_EQ(reported.last().height, 1080) << "the committed size until the decoder reports its own";
}

TEST_F(GameStreamQualityControlTest, DisplayModesAndChangesReachTheirListeners) {
    openStreaming(setup(3, false));
    std::vector<GsHostDisplayMode> modes;
    std::optional<GsHostDisplayMode> currentMode;
    std::optional<std::tuple<bool, int, int>> change;
    media->setDisplayListeners(
        [&](const std::vector<GsHostDisplayMode>& listed, const std::optional<GsHostDisplayMode>& current) {
            modes = listed;
            currentMode = current;
        },
        [&](bool accepted, int width, int height) {
            change = {accepted, width, height};
        });

    const testing::TaskProbe<std::optional<bool>> listing(media->requestDisplayModes());
    auto request = host.control.take();
    ASSERT_EQ(request.size(), 1);
    ASSERT_EQ(request.first().type(), 6);
    // The acknowledgement is sent first and must not complete the request, which waits for the
    // reply with the list.
    host.control.acknowledge(request.first().sequence(), media->controlPort());
    host.control.send(testing::controlPlaintext(0x11, request.first().sequence(),
                                                QByteArray::fromHex("80073804"
                                                                    "02"
                                                                    "800738043c00"
                                                                    "0000d0020000")),
                      media->controlPort());
    ASSERT_TRUE(waitUntil([&] { return listing.settled(); }));
    EXPECT_EQ(listing.value(), true) << "answered by its reply, not by the acknowledgement";
    // In the reply 8007 is 0x0780 = 1920, 3804 is 1080 and 3c00 is 60. It lists two modes, and the
    // second, with width 0, is dropped.
    EXPECT_EQ(modes, (std::vector<GsHostDisplayMode>{{1920, 1080, 60}}));
    // The current mode is sent as width and height only, so its refresh rate stays 0.
    EXPECT_EQ(currentMode, (GsHostDisplayMode{1920, 1080, 0}));

    const testing::TaskProbe<std::optional<bool>> resizing(media->setHostDisplayResolution(1280, 720));
    request = host.control.take();
    ASSERT_EQ(request.size(), 1);
    // Little-endian again: 0005 is 0x0500 = 1280 and d002 is 0x02d0 = 720.
    EXPECT_EQ(request.first().plaintext.mid(5).toHex(), QByteArray("0005d002"));
    // The leading 01 reports acceptance, followed by the size. No acknowledgement is sent this
    // time; the reply alone settles the request.
    host.control.send(testing::controlPlaintext(0x12, request.first().sequence(), QByteArray::fromHex("010005d002")),
                      media->controlPort());
    ASSERT_TRUE(waitUntil([&] { return resizing.settled(); }));
    EXPECT_EQ(resizing.value(), true);
    EXPECT_EQ(change, std::make_tuple(true, 1280, 720));
    // EXPECT_FALSE on an optional checks that it is empty, so a width of 0 yields no answer at all
    // rather than false, and does so without a reply from the host.
    EXPECT_FALSE(testing::TaskProbe<std::optional<bool>>(media->setHostDisplayResolution(0, 720)).value());
}

}  // namespace
}  // namespace lumaris::app
