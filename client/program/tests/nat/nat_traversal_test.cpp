#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <iostream>
#include <memory>

#include "await_task.hpp"
#include "dev_service_process.hpp"
#include "program_instance.hpp"
#include "screen_match.hpp"
#include "simulated_internet.hpp"
#include "xvfb_display.hpp"

namespace lumaris::program::testing {
namespace {

using app::testing::waitUntil;
using std::chrono::seconds;
using Side = SimulatedInternet::Side;

// The theme's primary colour, which the devices list's "Connect" button is filled with.
const QColor kConnectFill(79, 82, 196);
const QSize kInstanceScreen(lumaris::testing::XvfbServer::kWidth, lumaris::testing::XvfbServer::kHeight);
constexpr auto kReconnectBudget = seconds(60);
// The host's synthetic display, grey with a moving white bar, as either path shows it.
const QColor kSyntheticGrey(64, 64, 64);
// The viewer gives up on a direct connect after 30 s; ICE and the screen's own bounds come on top.
constexpr auto kConnectLimit = seconds(90);

// What one connection attempt came to, as the report lists it.
struct Attempt {
    bool connected = false;
    qint64 firstPictureMs = -1;
    QString path;
};

// A host and a viewer, each the real program on its own LAN behind its own NAT, meeting through
// the service double and the STUN servers on the simulated internet.
class NatTraversalTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        for (const char* tool : {"xdotool", "curl", "xdg-open", "gst-launch-1.0", "nft", "turnserver", "miniupnpd",
                                 "nsenter", "unshare"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is needed";
        }
    }

    // Builds the network and signs both instances in; `connectionMode` is the viewer's setting.
    void bringUp(NatSite host, NatSite viewer, const QString& connectionMode) {
        internet_ = SimulatedInternet::create(host, viewer);
        if (!internet_) GTEST_SKIP() << "network namespaces of the test's own (root) are needed";
        service_ = app::testing::DevServiceProcess::start(
            {QStringLiteral("--address"), QString::fromLatin1(SimulatedInternet::kServiceAddress)});
        ASSERT_TRUE(service_);
        QFile authorities(directory_.filePath(QStringLiteral("authorities.pem")));
        ASSERT_TRUE(authorities.open(QIODevice::WriteOnly));
        authorities.write(service_->certificate().toPem());
        authorities.close();
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("SSL_CERT_FILE"), authorities.fileName());
        environment.insert(QStringLiteral("CURL_CA_BUNDLE"), authorities.fileName());
        environment.insert(QStringLiteral("LUMARIS_SYNTHETIC_DISPLAY"), QStringLiteral("1"));
        // Off this machine's loopback the authorisation page is reached over https only.
        const QString authorizationHost = QUrl(service_->tlsBaseUrl()).authority();
        host_ = std::make_unique<ProgramInstance>(QStringLiteral("host"), service_->tlsBaseUrl(), authorizationHost,
                                                  environment);
        viewer_ = std::make_unique<ProgramInstance>(QStringLiteral("viewer"), service_->tlsBaseUrl(), authorizationHost,
                                                    environment);
        host_->setLauncher(internet_->launcher(Side::Host));
        viewer_->setLauncher(internet_->launcher(Side::Viewer));
        viewer_->setPreference(QStringLiteral("connectionMode"), connectionMode);
        ASSERT_NO_FATAL_FAILURE(signInOnItsLan(*host_));
        ASSERT_NO_FATAL_FAILURE(signInOnItsLan(*viewer_));
    }

    static void signInOnItsLan(ProgramInstance& instance) {
        ASSERT_TRUE(instance.start());
        ASSERT_TRUE(instance.printed(QStringLiteral("[ROUTER] -> /login ("))) << instance.console().toStdString();
        ASSERT_TRUE(instance.mainWindow());
        ASSERT_TRUE(instance.key(QStringLiteral("space")));
        ASSERT_TRUE(instance.printed(QStringLiteral("[ROUTER] -> / (authenticated on login)")))
            << instance.console().toStdString();
        ASSERT_TRUE(instance.printed(QStringLiteral("[SignalingService] Registered with client ID: ")))
            << instance.console().toStdString();
    }

    // Clicks the host's "Connect" in the viewer's list and waits until the viewer shows the host's
    // screen, or until the attempt's bound has passed.
    Attempt connect() {
        Attempt attempt;
        std::optional<QPoint> button;
        if (!waitUntil([&] { return (button = centreOfFill(viewer_->screenshot(), kConnectFill, 200)).has_value(); },
                       seconds(60))) {
            ADD_FAILURE() << "the viewer never offered to connect to the host";
            return attempt;
        }
        const auto window = viewer_->mainWindowGeometry();
        if (!window) return attempt;
        const QRect picture = fittedRect(*window, kInstanceScreen);
        QElapsedTimer sinceClick;
        sinceClick.start();
        if (!viewer_->click(*button)) return attempt;
        attempt.connected = waitUntil(
            [&] {
                return centreOfFill(viewer_->screenshot(), kSyntheticGrey, picture.width() / 2, picture).has_value();
            },
            kConnectLimit);
        if (attempt.connected) attempt.firstPictureMs = sinceClick.elapsed();
        attempt.path = viewer_->console().contains(QStringLiteral("[RemoteSession] onTrack fired - kind: video"))
                           ? QStringLiteral("WebRTC")
                           : QStringLiteral("GameStream");
        return attempt;
    }

    // The routes, candidates and failures that both instances logged, for the closing note; their
    // log files are complete once they have ended.
    void TearDown() override {
        static const QRegularExpression route(QStringLiteral(
            "Racing|Selecting LAN|GameStream reachable|retaining WebRTC|error|failed|Connecting with mode|UPnP|"
            "STUN|first-frame|Reconnect|fallback|punch|media ready"));
        for (const auto& [name, instance] : {std::pair{"host", host_.get()}, std::pair{"viewer", viewer_.get()}}) {
            if (instance == nullptr) continue;
            instance->stop();
            for (const QString& line : instance->logRecords()) {
                if (line.contains(route)) std::cout << "[nat]   " << name << ": " << line.toStdString() << '\n';
            }
        }
    }

    // Whether the viewer shows a live picture: the synthetic display's bar has moved between two
    // looks at the viewer's screen, with the grey display itself in view (an overlay's spinner
    // is white and turns too).
    bool pictureMoves() {
        const auto window = viewer_->mainWindowGeometry();
        if (!window) return false;
        const QRect picture = fittedRect(*window, kInstanceScreen);
        const auto bar = [&]() -> std::optional<QPoint> {
            const QImage screen = viewer_->screenshot();
            if (!centreOfFill(screen, kSyntheticGrey, picture.width() / 2, picture)) return std::nullopt;
            return centreOfFill(screen, Qt::white, 2, picture);
        };
        const auto first = bar();
        std::optional<QPoint> later;
        return first && waitUntil([&] { return (later = bar()) && later->x() != first->x(); }, seconds(3));
    }

    // One line per attempt for the closing note, with the flows both NATs translated.
    void report(const char* scenario, const Attempt& attempt) {
        std::cout << "[nat] " << scenario << ": " << (attempt.connected ? "connected" : "not connected") << " over "
                  << attempt.path.toStdString() << ", first picture after " << attempt.firstPictureMs << " ms\n";
        for (const Side side : {Side::Host, Side::Viewer}) {
            for (const QString& flow : internet_->translatedFlows(side))
                std::cout << "[nat]   " << (side == Side::Host ? "host NAT " : "viewer NAT ") << flow.toStdString()
                          << '\n';
        }
    }

    // The ICE candidates that the instances sent each other, as the double relayed them.
    QStringList iceCandidates() {
        QStringList candidates;
        for (const QString& frame : service_->signalingFrames()) {
            const QJsonObject message = QJsonDocument::fromJson(frame.toUtf8()).object();
            const QString candidate = message.value(u"payload").toObject().value(u"candidate").toString();
            if (!candidate.isEmpty()) candidates << candidate;
        }
        return candidates;
    }

    // The GameStream UDP candidates of the host's latest registration, as the double received it
    // (the viewer registers as a host too, from its own LAN).
    QJsonObject publishedUdpCandidates() {
        QJsonObject published;
        for (const QString& frame : service_->signalingFrames()) {
            const QJsonObject payload = QJsonDocument::fromJson(frame.toUtf8()).object().value(u"payload").toObject();
            const QJsonObject candidates = payload.value(u"gamestream_udp_candidates").toObject();
            if (payload.value(u"gamestream_port").isDouble() &&
                QJsonDocument(candidates).toJson().contains(internet_->lanAddress(Side::Host).toUtf8() + ':'))
                published = candidates;
        }
        return published;
    }

    QTemporaryDir directory_;
    std::unique_ptr<SimulatedInternet> internet_;
    std::unique_ptr<app::testing::DevServiceProcess> service_;
    std::unique_ptr<ProgramInstance> host_;
    std::unique_ptr<ProgramInstance> viewer_;
};

// One connection across two NATs, on either path, and where it ends.
struct Crossing {
    const char* name;
    NatSite host;
    NatSite viewer;
    // The viewer's setting: "webrtc" only, or "auto" (GameStream first, WebRTC as the fallback).
    const char* connectionMode;
    // The path that shows the picture, or nothing when neither can cross.
    std::optional<QString> path;
};

void PrintTo(const Crossing& crossing, std::ostream* out) {
    *out << crossing.name;
}

class NatCrossingTest : public NatTraversalTest, public ::testing::WithParamInterface<Crossing> {};

TEST_P(NatCrossingTest, ConnectsOverThePathThatCanCrossOrSaysItCannot) {
    const Crossing& crossing = GetParam();
    ASSERT_NO_FATAL_FAILURE(bringUp(crossing.host, crossing.viewer, QString::fromLatin1(crossing.connectionMode)));
    // A skip inside the bring-up ends only the bring-up.
    if (IsSkipped()) return;

    const Attempt attempt = connect();
    report(crossing.name, attempt);
    EXPECT_EQ(attempt.connected, crossing.path.has_value()) << viewer_->console().toStdString();
    if (crossing.path) {
        EXPECT_EQ(attempt.path, *crossing.path);
    } else {
        // Neither path crosses: once the reconnect budget (six attempts, 5 + 6 x 15 s at most) is
        // spent, the viewer shows its error instead of a spinner.
        QTest::qWait(std::chrono::milliseconds(kReconnectBudget).count());
        EXPECT_TRUE(viewer_->stop());
        EXPECT_FALSE(viewer_->logRecords()
                         .filter(QStringLiteral("[RemoteSession] MEM: "))
                         .filter(QStringLiteral("status=error"))
                         .isEmpty());
    }
    // The host publishes its public addresses as its NAT maps them, on both paths.
    const QString hostAddress = internet_->publicAddress(Side::Host);
    const QJsonArray video = publishedUdpCandidates().value(u"video").toArray();
    EXPECT_TRUE(std::ranges::any_of(video, [&](const QJsonValue& candidate) {
        return candidate.toString().startsWith(hostAddress + u':');
    })) << QJsonDocument(video).toJson().toStdString();
    if (attempt.path == u"WebRTC" || QString::fromLatin1(crossing.connectionMode) == u"webrtc") {
        const QStringList candidates = iceCandidates();
        EXPECT_TRUE(candidates.filter(QStringLiteral("typ srflx")).join(u' ').contains(hostAddress))
            << candidates.join(u'\n').toStdString();
    }
}

const NatSite kPortPreserving{};
const NatSite kSymmetric{.mapping = NatMapping::Symmetric};
const NatSite kFullCone{.mapping = NatMapping::FullCone};

INSTANTIATE_TEST_SUITE_P(
    Nats, NatCrossingTest,
    ::testing::Values(
        Crossing{"PortPreservingWebRtc", kPortPreserving, kPortPreserving, "webrtc", QStringLiteral("WebRTC")},
        Crossing{"PortPreservingGameStream", kPortPreserving, kPortPreserving, "auto", QStringLiteral("GameStream")},
        Crossing{"SymmetricHostWebRtc", kSymmetric, kFullCone, "webrtc", QStringLiteral("WebRTC")},
        Crossing{"SymmetricHostGameStreamFallsBack", kSymmetric, kFullCone, "auto", QStringLiteral("WebRTC")},
        Crossing{"SymmetricHostRestrictedViewerWebRtc", kSymmetric, kPortPreserving, "webrtc", std::nullopt},
        Crossing{"SymmetricHostRestrictedViewerGameStream", kSymmetric, kPortPreserving, "auto", std::nullopt}),
    [](const ::testing::TestParamInfo<Crossing>& info) { return std::string(info.param.name); });

// The host's gateway speaks UPnP: the host publishes the forwarded ports, a viewer comes in through
// them, and the forwards are gone once the host has stopped.
class NatUpnpTest : public NatTraversalTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NatUpnpTest, TheHostPublishesItsForwardedPortsAndReleasesThemWhenItStops) {
    ASSERT_NO_FATAL_FAILURE(bringUp({.upnp = true}, {}, QString::fromLatin1(GetParam())));
    if (IsSkipped()) return;
    QStringList forwards;
    EXPECT_TRUE(waitUntil([&] { return (forwards = internet_->upnpForwards()).size() >= 4; }, seconds(30)))
        << forwards.join(u'\n').toStdString();

    const Attempt attempt = connect();
    report(GetParam(), attempt);
    EXPECT_TRUE(attempt.connected) << viewer_->console().toStdString();
    // The video port is published at the gateway's public address, through a forward it holds.
    const QJsonArray video = publishedUdpCandidates().value(u"video").toArray();
    const bool forwarded = std::ranges::any_of(video, [&](const QJsonValue& candidate) {
        const QString text = candidate.toString();
        return text.startsWith(internet_->publicAddress(Side::Host) + u':') &&
               !forwards.filter(QStringLiteral("dport ") + text.section(u':', 1) + u' ').isEmpty();
    });
    EXPECT_TRUE(forwarded) << QJsonDocument(video).toJson().toStdString() << forwards.join(u'\n').toStdString();

    EXPECT_TRUE(viewer_->stop());
    EXPECT_TRUE(host_->stop()) << host_->console().toStdString();
    EXPECT_EQ(internet_->upnpForwards(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Paths, NatUpnpTest, ::testing::Values("webrtc", "auto"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "webrtc" ? "WebRtc" : "GameStream";
                         });

// The viewer's network changes its public address in the middle of a session, as when a laptop
// moves to another network, and the old address leads nowhere any more.
struct Move {
    const char* name;
    // The viewer's setting: "webrtc" only, or "auto" (GameStream first).
    const char* connectionMode;
    // A WebRTC session reconnects on its own once ICE has failed. A GameStream session whose
    // signaling peer is gone is kept for its grace and then retired: it is started again only for
    // a viewer that connected with a PIN, which these instances do not have.
    bool comesBack;
};

void PrintTo(const Move& move, std::ostream* out) {
    *out << move.name;
}

class NatMoveTest : public NatTraversalTest, public ::testing::WithParamInterface<Move> {};

TEST_P(NatMoveTest, TheSessionFollowsAViewerWhosePublicAddressChangesOrEndsWithinItsBounds) {
    const Move& move = GetParam();
    ASSERT_NO_FATAL_FAILURE(bringUp({}, {}, QString::fromLatin1(move.connectionMode)));
    if (IsSkipped()) return;
    const Attempt attempt = connect();
    report(move.name, attempt);
    ASSERT_TRUE(attempt.connected) << viewer_->console().toStdString();

    ASSERT_TRUE(pictureMoves());

    ASSERT_TRUE(internet_->renumber(Side::Viewer, QStringLiteral("11.2.0.3")));
    QElapsedTimer sinceMove;
    sinceMove.start();
    if (move.comesBack) {
        // The picture moves again, carried through the viewer's new public address.
        const bool back = waitUntil(
            [&] {
                return pictureMoves() &&
                       !internet_->translatedFlows(Side::Viewer).filter(QStringLiteral(" as 11.2.0.3:")).isEmpty();
            },
            seconds(150));
        std::cout << "[nat] moved viewer (" << move.name << "): " << (back ? "live again" : "not live") << " after "
                  << sinceMove.elapsed() << " ms\n";
        EXPECT_TRUE(back);
    } else {
        // No frozen picture: once the 12-s grace has passed the session is retired and the viewer
        // says so in place of the picture.
        const auto window = viewer_->mainWindowGeometry();
        ASSERT_TRUE(window);
        const QRect picture = fittedRect(*window, kInstanceScreen);
        const bool ended = waitUntil(
            [&] { return !centreOfFill(viewer_->screenshot(), kSyntheticGrey, picture.width() / 2, picture); },
            seconds(60));
        std::cout << "[nat] moved viewer (" << move.name << "): " << (ended ? "session ended" : "picture kept")
                  << " after " << sinceMove.elapsed() << " ms\n";
        EXPECT_TRUE(ended);
        EXPECT_TRUE(viewer_->stop());
        EXPECT_FALSE(viewer_->logRecords()
                         .filter(QStringLiteral("GameStream signaling recovery expired; retiring session"))
                         .isEmpty());
    }
    report("after the move", attempt);
}

INSTANTIATE_TEST_SUITE_P(Paths, NatMoveTest,
                         ::testing::Values(Move{"WebRtc", "webrtc", true}, Move{"GameStream", "auto", false}),
                         [](const ::testing::TestParamInfo<Move>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaris::program::testing
