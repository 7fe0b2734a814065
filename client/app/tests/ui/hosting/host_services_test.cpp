#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "await_task.hpp"
#include "capture_test_support.hpp"
#include "dev_service_process.hpp"
#include "engine/engine_host.hpp"
#include "fake_clock.hpp"
#include "gamestream_audio_platform.hpp"
#include "gamestream_host_native_bridge.hpp"
#include "gamestream_host_plugin.hpp"
#include "gamestream_video_platform.hpp"
#include "host_command_queue.hpp"
#include "host_webrtc_harness.hpp"
#include "log_records.hpp"
#include "lumaris_webrtc_extensions.hpp"
#include "macos_gamestream_audio_plugin.hpp"
#include "macos_gamestream_video_plugin.hpp"
#include "memory_preference_store.hpp"
#include "pulse_server.hpp"
#include "scoped_variable.hpp"
#include "screen_texts.hpp"
#include "task_probe.hpp"
#include "ui/app_container.hpp"
#include "ui/availability_sync.hpp"
#include "ui/host_services.hpp"
#include "ui/lumaris_remote_app.hpp"
#include "ui/viewer_services.hpp"
#include "xvfb_display.hpp"
#include "xvfb_monitors.hpp"

// Host mode composed as the program composes it, against the service double: the real native
// GameStream host behind the program's host channel, the program's screen capturer on the
// synthetic display, and the root's availability sync that starts and stops it.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::textsOf;
using testing::waitUntil;

// Both the native host and the program's capturer stay on the synthetic display.
[[maybe_unused]] const bool kHostingOnSyntheticDisplay = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

const QString kHostName = QStringLiteral("Studio Host");
const QString kViewerId = QStringLiteral("viewer-1");
const QString kSessionId = QStringLiteral("session-1");
constexpr std::pair kSyntheticScreen{1920, 1080};

// The size of the pictures the viewer decoded, and how many; frames come on a streaming thread.
class DecodedPictures final : public webrtc::VideoSink {
public:
    void onFrame(std::shared_ptr<const webrtc::VideoFrame> frame) override {
        std::lock_guard lock(mutex_);
        ++frames_;
        size_ = {frame->width(), frame->height()};
    }
    int frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::pair<int, int> size() const {
        std::lock_guard lock(mutex_);
        return size_;
    }

private:
    mutable std::mutex mutex_;
    int frames_ = 0;
    std::pair<int, int> size_;
};

class HostServicesTest : public ::testing::Test, public testing::ViewerSignalingPath {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        service_ = testing::DevServiceProcess::start();
        ASSERT_TRUE(service_);
        // Once per process, before the engine's first display-media request, as the program does.
        program::installLumarisWebRtcExtensions(program::testing::nativeFrameworksDirectory());
        ASSERT_TRUE(native_.initialize().has_value());
        ASSERT_TRUE(QFile(home_.filePath(QStringLiteral("notes.txt"))).open(QIODevice::WriteOnly));

        // Over TLS, as the service is reached: only then does the registration publish GameStream.
        QSslConfiguration trusting = untrusting_;
        trusting.addCaCertificate(service_->certificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
        store_.setValue(QStringLiteral("serverUrl"), service_->tlsBaseUrl());
        container_ = std::make_unique<AppContainer>(AppContainer::Parts{.store = store_, .clock = clock_, .log = log_});
        hosting_ = std::make_unique<HostServices>(HostServicesParts{
            .signaling = container_->signaling(),
            .native = native_,
            .messenger = messenger_.appSide(),
            .peers = container_->peerConnections(),
            .clock = clock_,
            .hostName = kHostName,
            .files = {.home = home_.path().toStdString(), .desktop = home_.path().toStdString()},
            .peerConfiguration = testing::loopbackConfiguration,
        });
        container_->composeHosting(hosting_->host(), hosting_->captureViewers());
        started_ = true;
    }

    void TearDown() override {
        if (received_) received_->removeSink(&pictures_);
        viewer_.reset();
        if (started_) {
            EXPECT_TRUE(testing::waitWithin(hosting_->host().stopHosting(), 60s));
        }
        root_.reset();
        QSslConfiguration::setDefaultConfiguration(untrusting_);
    }

    void sendFromViewer(const QString& type, const QJsonObject& payload) override {
        const auto host = container_->signaling().clientId();
        ASSERT_TRUE(host.has_value());
        ASSERT_TRUE(service_->sendSignaling(*host, {{"type", type}, {"payload", payload}}));
    }

    QList<QJsonObject> sentByHost(const QString& type) override { return framesOf(type, hostClientId()); }

    QList<QJsonObject> framesOf(const QString& type, const QString& clientId) {
        QList<QJsonObject> payloads;
        for (const QString& text : service_->signalingFrames(clientId)) {
            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
            if (frame.value(u"type").toString() == type) payloads << frame.value(u"payload").toObject();
        }
        return payloads;
    }

    QString hostClientId() { return container_->signaling().clientId().value_or(QString()); }

    // Signs `container` in with a session the double minted for the account.
    void signIn(AppContainer& container) {
        const QJsonObject session = service_->mintSession({{"email", "host@example.com"}});
        const auto user = AuthUser::fromJson(QJsonDocument(session.value(u"user").toObject()).toJson());
        ASSERT_TRUE(user.has_value());
        container.authNotifier().setAuth(*user, session.value(u"access_token").toString(),
                                         session.value(u"refresh_token").toString());
    }

    // Signs in, shows the root and lets its first sync run.
    void signInAndShowRoot() {
        ASSERT_NO_FATAL_FAILURE(signIn(*container_));
        root_ = std::make_unique<LumarisRemoteApp>(*container_, [](const QString&) {});
        root_->resize(1100, 860);
        root_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root_.get()));
        clock_.advance(AvailabilitySync::kFirstSyncDelay);
    }

    bool awaitHostStatus(HostStatus status) {
        return waitUntil([&] { return hosting_->host().hostState().status == status; }, 90s);
    }

    // This device as the account's device list has it now.
    std::optional<Device> listedThisDevice() {
        const auto devices = testing::waitWithin(container_->deviceService().fetchDevices());
        if (!devices || !*devices) return std::nullopt;
        for (const Device& device : **devices) {
            if (device.id == hosting_->host().hostState().deviceId.value_or(QString())) return device;
        }
        return std::nullopt;
    }

    QStringList shownTexts() {
        QTest::qWait(100);
        return textsOf(*root_);
    }

    void saveScreenshot(const QString& name) { savePicture(root_->grab().toImage(), name); }

    static void savePicture(const QImage& picture, const QString& name) {
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
        const QString path = QStringLiteral(LUMARIS_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
        EXPECT_TRUE(picture.save(path)) << path.toStdString();
    }

    // A WebRTC viewer admitted through the double, decoding what the host shares.
    void connectViewer() {
        viewer_ = std::make_unique<testing::TestHostViewer>(*this, viewerEngine_, kViewerId, kSessionId);
        QObject::connect(viewer_->peer.get(), &webrtc::PeerConnection::trackReceived, viewer_.get(),
                         [this](const webrtc::TrackEvent& event) {
                             received_ = event.track;
                             received_->addSink(&pictures_);
                         });
        QObject::connect(viewer_->peer.get(), &webrtc::PeerConnection::dataChannelReceived, viewer_.get(),
                         [this](std::shared_ptr<webrtc::DataChannel> channel) {
                             if (channel->label() != "file") return;
                             viewerFiles_ = channel;
                             QObject::connect(channel.get(), &webrtc::DataChannel::messageReceived, viewer_.get(),
                                              [this](const webrtc::DataChannelMessage& message) {
                                                  fileAnswers_ << QString::fromStdString(std::string(message.text()));
                                              });
                         });
        sendFromViewer(
            QStringLiteral("ConnectionRequest"),
            {{"viewer_id", kViewerId}, {"viewer_name", QStringLiteral("Attic Laptop")}, {"session_id", kSessionId}});
        ASSERT_TRUE(waitUntil([&] { return !sentByHost(QStringLiteral("SdpOffer")).isEmpty(); }, 60s));
        ASSERT_TRUE(waitUntil(
            [&] {
                viewer_->pump();
                return hosting_->transport().isPeerConnected() && pictures_.frames() >= 5;
            },
            60s))
            << pictures_.frames() << " pictures decoded";
    }

    const QSslConfiguration untrusting_ = QSslConfiguration::defaultConfiguration();
    testing::FakeClock clock_{QDateTime::currentDateTime()};
    QTemporaryDir logs_;
    LogService log_{clock_, {.logsDirectory = logs_.path()}};
    QTemporaryDir home_;
    testing::MemoryPreferenceStore store_;
    std::unique_ptr<testing::DevServiceProcess> service_;
    NativeBridge native_{QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH)};
    // The program's side of the host channel: its bridge, its queue (which uses the bridge) and the
    // plugin that answers the channel.
    engine::EngineMessenger messenger_;
    program::MacOSGameStreamHostNativeBridge nativeHost_{
        program::frameworksHostCommandLoader(program::testing::nativeFrameworksDirectory())};
    program::HostCommandQueue commands_;
    program::MacOSGameStreamHostPlugin hostPlugin_{messenger_.hostSide(), {commands_, nativeHost_}};
    std::unique_ptr<AppContainer> container_;
    std::unique_ptr<HostServices> hosting_;
    std::unique_ptr<LumarisRemoteApp> root_;
    bool started_ = false;

    webrtc::PeerConnectionFactory viewerEngine_{webrtc::EngineOptions{.audioOutput = ""}};
    std::unique_ptr<testing::TestHostViewer> viewer_;
    std::shared_ptr<webrtc::MediaStreamTrack> received_;
    DecodedPictures pictures_;
    std::shared_ptr<webrtc::DataChannel> viewerFiles_;
    QStringList fileAnswers_;
};

TEST_F(HostServicesTest, SignedInWithAlwaysOnTheDeviceHostsRegistersItsGameStreamEndpointAndIsOnline) {
    signInAndShowRoot();
    ASSERT_TRUE(awaitHostStatus(HostStatus::Waiting))
        << hosting_->host().hostState().errorMessage.value_or("").toStdString();
    const HostState state = hosting_->host().hostState();
    ASSERT_TRUE(state.deviceId.has_value());
    ASSERT_TRUE(state.connectionCode.has_value());

    // The registration carries the running native host's endpoint.
    const auto endpoint = hosting_->host().gameStreamEndpoint();
    ASSERT_TRUE(endpoint.has_value());
    const QList<QJsonObject> registrations = framesOf(QStringLiteral("RegisterHost"), hostClientId());
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(registrations[0].value(u"device_name"), kHostName);
    EXPECT_EQ(registrations[0].value(u"gamestream_port"), 47989);
    EXPECT_EQ(registrations[0].value(u"gamestream_cert_sha256"), endpoint->certificateSha256->toLower());
    EXPECT_EQ(registrations[0].value(u"gamestream_addresses"), QJsonArray::fromStringList(*endpoint->addresses));

    const auto listed = listedThisDevice();
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->isOnline);
    EXPECT_EQ(listed->name, kHostName);

    // The home screen shows this device available, the host screen its code and status.
    ASSERT_TRUE(waitUntil([&] { return shownTexts().contains(QStringLiteral("Available for connections")); }))
        << shownTexts().join(u'|').toStdString();
    saveScreenshot(QStringLiteral("hosting_home"));
    root_->router().go(QStringLiteral("/host"));
    QString spacedCode;
    for (const QChar digit : *state.connectionCode)
        spacedCode += spacedCode.isEmpty() ? QString(digit) : QStringLiteral(" ") + digit;
    ASSERT_TRUE(waitUntil([&] { return shownTexts().contains(spacedCode); })) << shownTexts().join(u'|').toStdString();
    const QStringList hostTexts = shownTexts();
    for (const QString& text :
         {QStringLiteral("Host Mode"), QStringLiteral("Waiting for connection"), QStringLiteral("Connection Code"),
          QStringLiteral("Enter this code on another device"), QStringLiteral("Stop Host")}) {
        EXPECT_TRUE(hostTexts.contains(text)) << text.toStdString() << " in " << hostTexts.join(u'|').toStdString();
    }
    saveScreenshot(QStringLiteral("hosting_host_screen"));
}

TEST_F(HostServicesTest, AWebRtcViewerDecodesTheSharedScreenAndSigningOutReleasesItAndTheNativeHost) {
    signInAndShowRoot();
    ASSERT_TRUE(awaitHostStatus(HostStatus::Waiting))
        << hosting_->host().hostState().errorMessage.value_or("").toStdString();
    const QString hostClient = hostClientId();
    root_->router().go(QStringLiteral("/host"));

    connectViewer();
    EXPECT_EQ(pictures_.size(), kSyntheticScreen);
    ASSERT_TRUE(awaitHostStatus(HostStatus::Connected));
    EXPECT_EQ(hosting_->host().hostState().connectedViewer, QStringLiteral("Attic Laptop"));
    ASSERT_TRUE(waitUntil([&] { return shownTexts().contains(QStringLiteral("Attic Laptop")); }))
        << shownTexts().join(u'|').toStdString();
    saveScreenshot(QStringLiteral("hosting_host_screen_connected"));

    // The file service answers on the viewer's file channel.
    ASSERT_TRUE(waitUntil([&] { return viewerFiles_ && viewerFiles_->state() == webrtc::DataChannelState::Open; }));
    ASSERT_NE(hosting_->files().fileChannel(), nullptr);
    const QJsonObject listing{{"type", "list_directory"}, {"request_id", "r1"}, {"path", home_.path()}};
    ASSERT_TRUE(viewerFiles_->send(QJsonDocument(listing).toJson(QJsonDocument::Compact).toStdString()));
    ASSERT_TRUE(waitUntil([&] { return !fileAnswers_.isEmpty(); }));
    const QJsonObject answer = QJsonDocument::fromJson(fileAnswers_.first().toUtf8()).object();
    EXPECT_EQ(answer.value(u"type"), QStringLiteral("list_response"));
    EXPECT_TRUE(fileAnswers_.first().contains(QStringLiteral("notes.txt"))) << fileAnswers_.first().toStdString();

    // Signing out stops host mode: the viewer is let go, the native host stops, signaling closes.
    container_->authService().signOut();
    ASSERT_TRUE(waitUntil([&] { return hosting_->host().hostState() == HostState{}; }, 60s));
    EXPECT_FALSE(hosting_->host().isHosting());
    EXPECT_EQ(hosting_->transport().peerConnection(), nullptr);
    EXPECT_EQ(hosting_->transport().capturedStream(), nullptr);
    EXPECT_FALSE(hosting_->viewers().webRtcViewerId().has_value());
    EXPECT_EQ(hosting_->files().fileChannel(), nullptr);
    const auto controller = gameStreamHostControllerForOperatingSystem(messenger_.appSide(), clock_);
    const auto snapshot = testing::waitWithin(controller->registrationSnapshot(), 30s);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_FALSE(snapshot->success) << "the native host still runs";
    EXPECT_TRUE(waitUntil([&] {
        const QJsonArray clients = service_->signalingClients();
        return std::none_of(clients.begin(), clients.end(), [&](const QJsonValue& client) {
            return client.toObject().value(u"client_id").toString() == hostClient;
        });
    }));
}

// The host's screen as two RandR monitors, the left one red and the right one blue, captured by
// the native host on the X server with a PulseAudio server of the test's own; a GameStream viewer composed as the
// program composes it, in this process, whose decoder draws the stream into an engine texture.
class HostServicesOnTwoMonitorsTest : public HostServicesTest {
protected:
    static constexpr QRgb kLeftColour = qRgb(0xE0, 0x20, 0x20);
    static constexpr QRgb kRightColour = qRgb(0x20, 0x20, 0xE0);

    // The native host and the program's capturer make their platform on first use: the X server's.
    static void SetUpTestSuite() { qunsetenv("LUMARIS_SYNTHETIC_DISPLAY"); }

    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        // The native host streams only where system audio can be captured.
        if (!platform::testing::PulseServer::start(pulse_)) GTEST_SKIP() << "a PulseAudio server is needed";
        // Names of each test's own: the X server refuses the name of a monitor an earlier test deleted.
        static int tests = 0;
        const std::string suffix = std::to_string(++tests);
        left_ = monitors_.add(("LUMARIS-GS-LEFT-" + suffix).c_str(), 0, 640, 800);
        right_ = monitors_.add(("LUMARIS-GS-RIGHT-" + suffix).c_str(), 640, 640, 800);
        if (!left_ || !right_) GTEST_SKIP() << "the X server shows no RandR monitors of a test's own";
        ASSERT_TRUE(monitors_.paint(0, 0, 640, 800, kLeftColour & 0xFFFFFF));
        ASSERT_TRUE(monitors_.paint(640, 0, 640, 800, kRightColour & 0xFFFFFF));
        HostServicesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;

        viewerStore_.setValue(QStringLiteral("serverUrl"), service_->tlsBaseUrl());
        for (const auto& [key, value] : {std::pair<QString, QVariant>{"streamResolution", "480p"},
                                         {"streamFps", 30},
                                         {"bitrate", 4000},
                                         {"preferredCodec", "h264"}}) {
            viewerStore_.setValue(key, value);
        }
        viewer_ = std::make_unique<ViewerServices>(
            ViewerServicesParts{.native = &native_,
                                .nativeLibraryPath = QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH),
                                .iceConfiguration = testing::loopbackConfiguration});
        viewerContainer_ =
            std::make_unique<AppContainer>(AppContainer::Parts{.store = viewerStore_,
                                                               .clock = clock_,
                                                               .log = viewerLog_,
                                                               .connector = viewer_.get(),
                                                               .remoteSessions = viewer_.get(),
                                                               .messenger = viewerEngine.appMessenger(),
                                                               .textures = &viewerEngine.textureRegistry()});
        viewer_->attach(*viewerContainer_);
    }

    void TearDown() override {
        if (viewer_) {
            const testing::TaskProbe<void> down(viewer_->manager().disconnect());
            EXPECT_TRUE(driveClock([&] { return down.settled(); }, 10s));
        }
        viewer_.reset();
        viewerContainer_.reset();
        HostServicesTest::TearDown();
    }

    // Runs the event loop, moving the clock at the pace of real time, until `done` holds or `limit`
    // of the clock's time has passed.
    template <typename Done>
    bool driveClock(Done done, std::chrono::milliseconds limit) {
        auto last = std::chrono::steady_clock::now();
        for (auto elapsed = 0ms; elapsed < limit;) {
            if (waitUntil(done, 5ms)) return true;
            const auto now = std::chrono::steady_clock::now();
            const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            last = now;
            clock_.advance(step);
            elapsed += step;
        }
        return done();
    }

    QStringList viewerLog() {
        viewerLog_.flush();
        log_.flush();
        return testing::clientLogRecords(QDir(viewerLogs_.path()).filePath(QStringLiteral("logs"))) +
               testing::clientLogRecords(QDir(logs_.path()).filePath(QStringLiteral("logs")));
    }

    // The viewer's newest picture, as the remote view would draw it.
    QImage shownPicture() {
        const auto& surface = viewer_->manager().state().videoSurface;
        const auto texture = surface ? viewerEngine.textureRegistry().texture(surface->textureId) : nullptr;
        return texture ? texture->copyPixelBuffer() : QImage();
    }

    // Signs the viewer in and reaches the host over GameStream, with a PIN, which a switch at the
    // native resolution needs to authorise the host again.
    void connectViewerOverGameStream() {
        const QString device = hosting_->host().hostState().deviceId.value_or(QString());
        // The monitors' colours, not the host's own window, are what its screen shows.
        monitors_.raise();
        ASSERT_NO_FATAL_FAILURE(signIn(*viewerContainer_));
        keepClockAhead();
        reached_.emplace(viewer_->directConnectToDevice(device, QStringLiteral("2580"), QStringLiteral("h264")));
        ASSERT_TRUE(
            driveClock([&] { return viewer_->manager().state().phase == ConnectionPhase::GameStreamConnected; }, 60s))
            << viewerLog().join(u'\n').toStdString();
    }

    // Host mode checks a native grant's expiry, stamped by the real clock, against its own: before
    // each launch the driven clock is put a second ahead of the real one again.
    void keepClockAhead() { clock_.setNow(QDateTime::currentDateTime().addSecs(1)); }

    // Waits until the viewer's picture shows the left (true) or the right monitor alone.
    bool showsMonitor(bool left, std::chrono::milliseconds limit = 20s) {
        std::pair<double, double> shares;
        const bool shown = driveClock(
            [&] {
                shares = colourShares(shownPicture());
                return (left ? shares.first : shares.second) > 0.9 && (left ? shares.second : shares.first) < 0.02;
            },
            limit);
        EXPECT_TRUE(shown) << (left ? "left" : "right") << " wanted; left " << shares.first << ", right "
                           << shares.second;
        return shown;
    }

    qsizetype directConnects() {
        return framesOf(QStringLiteral("DirectConnectRequest"),
                        viewerContainer_->signaling().clientId().value_or(QString()))
            .size();
    }

    // The shares of a picture that show the left and the right monitor's colour, leaving out the
    // black bars that fit a monitor of another shape into the stream.
    static std::pair<double, double> colourShares(const QImage& picture) {
        const auto near = [](QRgb pixel, QRgb colour) {
            return std::abs(qRed(pixel) - qRed(colour)) + std::abs(qGreen(pixel) - qGreen(colour)) +
                       std::abs(qBlue(pixel) - qBlue(colour)) <
                   90;
        };
        int left = 0;
        int right = 0;
        int all = 0;
        for (int y = 4; y < picture.height(); y += 8) {
            for (int x = 4; x < picture.width(); x += 8) {
                const QRgb pixel = picture.pixel(x, y);
                if (near(pixel, qRgb(0, 0, 0))) continue;
                ++all;
                left += near(pixel, kLeftColour) ? 1 : 0;
                right += near(pixel, kRightColour) ? 1 : 0;
            }
        }
        if (all == 0) return {0, 0};
        return {double(left) / all, double(right) / all};
    }

    platform::testing::PulseServer pulse_;
    testing::XvfbMonitors monitors_;
    std::optional<std::uint32_t> left_;
    std::optional<std::uint32_t> right_;
    testing::MemoryPreferenceStore viewerStore_;
    QTemporaryDir viewerLogs_;
    LogService viewerLog_{clock_, {.logsDirectory = viewerLogs_.path()}};
    engine::EngineHost viewerEngine{engine::EngineProject()};
    std::unique_ptr<program::MacOSGameStreamVideoPlugin> videoPlugin_ =
        program::MacOSGameStreamVideoPlugin::registerWith(
            viewerEngine.pluginRegistry().registrarForPlugin("MacOSGameStreamVideoPlugin"),
            program::systemGameStreamVideoPlatform());
    std::shared_ptr<program::MacOSGameStreamAudioPlugin> audioPlugin_ =
        program::MacOSGameStreamAudioPlugin::registerWith(
            viewerEngine.pluginRegistry().registrarForPlugin("MacOSGameStreamAudioPlugin"),
            program::systemGameStreamAudioPlatform());
    std::unique_ptr<ViewerServices> viewer_;
    std::unique_ptr<AppContainer> viewerContainer_;
    std::optional<testing::TaskProbe<std::expected<QString, QString>>> reached_;
};

TEST_F(HostServicesOnTwoMonitorsTest, AGameStreamViewerListsBothMonitorsAndSelectingTheSecondShowsItsPicture) {
    signInAndShowRoot();
    ASSERT_TRUE(awaitHostStatus(HostStatus::Waiting))
        << hosting_->host().hostState().errorMessage.value_or("").toStdString();
    ASSERT_NO_FATAL_FAILURE(connectViewerOverGameStream());
    ConnectionManagerNotifier& manager = viewer_->manager();
    QImage picture;
    ASSERT_TRUE(driveClock(
        [&] {
            picture = shownPicture();
            return colourShares(picture).first > 0.3;
        },
        10s))
        << "the host's default capture shows its first monitor";
    savePicture(picture, QStringLiteral("gamestream_monitor_default"));

    // The position of the right-hand monitor in the host's own list of screens.
    const auto sources = testing::waitWithin(hosting_->transport().screenSources());
    ASSERT_TRUE(sources && *sources);
    const auto found = std::ranges::find(**sources, std::to_string(*right_), &webrtc::DesktopSource::id);
    ASSERT_NE(found, (*sources)->end());
    const int index = int(found - (*sources)->begin());

    const testing::TaskProbe<std::optional<GsMonitorControlResult>> listed(
        manager.gameStreamMonitorControl(std::nullopt, std::nullopt));
    ASSERT_TRUE(driveClock([&] { return listed.settled(); }, 10s));
    ASSERT_TRUE(listed.value().has_value()) << viewerLog().join(u'\n').toStdString();
    EXPECT_EQ(listed.value()->count, int((*sources)->size()));
    EXPECT_GE(listed.value()->count, 2);
    EXPECT_NE(listed.value()->index, index);

    const testing::TaskProbe<std::optional<GsMonitorControlResult>> selected(
        manager.gameStreamMonitorControl(index, std::nullopt));
    ASSERT_TRUE(driveClock([&] { return selected.settled(); }, 10s));
    ASSERT_TRUE(selected.value().has_value()) << viewerLog().join(u'\n').toStdString();
    EXPECT_EQ(selected.value()->index, index);
    EXPECT_EQ(selected.value()->displayId, std::optional<qint64>(*right_));
    EXPECT_EQ(selected.value()->width, std::optional<qint64>(640));
    EXPECT_EQ(selected.value()->height, std::optional<qint64>(800));

    // The stream now shows the right-hand monitor alone.
    std::pair<double, double> shares;
    EXPECT_TRUE(driveClock(
        [&] {
            picture = shownPicture();
            shares = colourShares(picture);
            return shares.second > 0.9 && shares.first < 0.02;
        },
        15s))
        << "left " << shares.first << ", right " << shares.second;
    savePicture(picture, QStringLiteral("gamestream_monitor_selected"));
    EXPECT_EQ(manager.state().phase, ConnectionPhase::GameStreamConnected);
}

// The file service confines the viewer to HOME when it names a directory of its own, and to the
// password database's home when HOME is unset, empty, the root or missing: never to "/".
TEST(HostServicesFilesTest, TheFileServiceHomeIsHomeOrThePasswordDatabasesNeverTheRoot) {
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::string fromDatabase(entry->pw_dir);
    const QTemporaryDir own;
    const struct {
        std::optional<QByteArray> home;
        std::string expected;
    } cases[] = {
        {own.path().toUtf8(), own.path().toStdString()},
        {std::nullopt, fromDatabase},
        {QByteArray(), fromDatabase},
        {QByteArray("/"), fromDatabase},
        {QByteArray("relative/home"), fromDatabase},
        {(own.path() + QStringLiteral("/missing")).toUtf8(), fromDatabase},
    };
    for (const auto& [home, expected] : cases) {
        const platform::testing::ScopedVariable homeVariable("HOME", home ? home->constData() : nullptr);
        const HostFileLocations locations = HostServicesParts::userFileLocations();
        EXPECT_EQ(locations.home, expected) << "HOME " << home.value_or("(unset)").toStdString();
        EXPECT_NE(locations.home, "/");
    }
}

// The program's configuration, data and cache directories (the folders of the organisation and
// the application below each XDG base directory) are kept out of the viewer's reach, and the upload
// journal lies in the data one, below the base directory the user chose.
TEST(HostServicesFilesTest, TheProgramsOwnDirectoriesAreOutOfTheViewersReach) {
    const QTemporaryDir base;
    const std::string root = base.path().toStdString();
    const platform::testing::ScopedVariable configuration("XDG_CONFIG_HOME", (root + "/config").c_str());
    const platform::testing::ScopedVariable data("XDG_DATA_HOME", (root + "/data").c_str());
    const platform::testing::ScopedVariable cache("XDG_CACHE_HOME", (root + "/cache").c_str());
    const QString organization = QCoreApplication::organizationName();
    const std::string own = (organization.isEmpty() ? std::string() : "/" + organization.toStdString()) + "/" +
                            QCoreApplication::applicationName().toStdString();
    const HostFileLocations locations = HostServicesParts::userFileLocations();
    EXPECT_EQ(locations.programDirectories,
              (std::vector<std::string>{root + "/config" + own, root + "/data" + own, root + "/cache" + own}));
    EXPECT_EQ(locations.uploadJournal, root + "/data" + own + "/host_uploads_in_progress");
    EXPECT_EQ(locations.uploadJournalTrusted, root + "/data");
}

// At the host's native resolution a stream shows another monitor only when launched again: one
// launch on the chosen monitor, none more when the viewer session asks for that monitor again after
// the relaunch, and one back to the first monitor.
TEST_F(HostServicesOnTwoMonitorsTest, AtNativeResolutionASwitchLaunchesOnceOnTheChosenMonitorAndBack) {
    ASSERT_TRUE(viewerContainer_->settings().setStreamQuality(4000, 30, QStringLiteral("Native")));
    signInAndShowRoot();
    ASSERT_TRUE(awaitHostStatus(HostStatus::Waiting))
        << hosting_->host().hostState().errorMessage.value_or("").toStdString();
    ASSERT_NO_FATAL_FAILURE(connectViewerOverGameStream());
    // No monitor chosen yet: the host's first, one of the two, at its own size; the second is the
    // other one.
    std::pair<double, double> shares;
    ASSERT_TRUE(driveClock(
        [&] {
            shares = colourShares(shownPicture());
            return std::max(shares.first, shares.second) > 0.9;
        },
        20s))
        << "left " << shares.first << ", right " << shares.second;
    const bool firstIsLeft = shares.first > 0.9;
    ConnectionManagerNotifier& manager = viewer_->manager();

    keepClockAhead();
    const testing::TaskProbe<bool> switched(manager.reconnectForNativeGameStreamMonitor(1));
    ASSERT_TRUE(driveClock([&] { return switched.settled(); }, 60s)) << viewerLog().join(u'\n').toStdString();
    EXPECT_TRUE(switched.value()) << "the new stream shows the chosen monitor";
    ASSERT_TRUE(showsMonitor(!firstIsLeft));
    savePicture(shownPicture(), QStringLiteral("gamestream_native_monitor_switched"));

    const qsizetype launches = directConnects();
    const testing::TaskProbe<bool> again(manager.reconnectForNativeGameStreamMonitor(1));
    ASSERT_TRUE(driveClock([&] { return again.settled(); }, 10s));
    EXPECT_FALSE(again.value()) << "the monitor shown already";
    EXPECT_EQ(directConnects(), launches) << "launched again for the monitor shown";
    EXPECT_EQ(manager.state().phase, ConnectionPhase::GameStreamConnected);

    keepClockAhead();
    const testing::TaskProbe<bool> back(manager.reconnectForNativeGameStreamMonitor(0));
    ASSERT_TRUE(driveClock([&] { return back.settled(); }, 60s)) << viewerLog().join(u'\n').toStdString();
    EXPECT_TRUE(back.value());
    EXPECT_TRUE(showsMonitor(firstIsLeft));
}

}  // namespace
}  // namespace lumaris::app
