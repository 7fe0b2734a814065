#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>

#include "await_task.hpp"
#include "capture_test_support.hpp"
#include "dev_service_process.hpp"
#include "fake_clock.hpp"
#include "gamestream_host_native_bridge.hpp"
#include "gamestream_host_plugin.hpp"
#include "host_command_queue.hpp"
#include "host_webrtc_harness.hpp"
#include "lumaris_webrtc_extensions.hpp"
#include "memory_preference_store.hpp"
#include "screen_texts.hpp"
#include "ui/app_container.hpp"
#include "ui/availability_sync.hpp"
#include "ui/host_services.hpp"
#include "ui/lumaris_remote_app.hpp"
#include "xvfb_display.hpp"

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

    // Signs in with a session the double minted, shows the root and lets its first sync run.
    void signInAndShowRoot() {
        const QJsonObject session = service_->mintSession({{"email", "host@example.com"}});
        const auto user = AuthUser::fromJson(QJsonDocument(session.value(u"user").toObject()).toJson());
        ASSERT_TRUE(user.has_value());
        container_->authNotifier().setAuth(*user, session.value(u"access_token").toString(),
                                           session.value(u"refresh_token").toString());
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

    void saveScreenshot(const QString& name) {
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
        const QString path = QStringLiteral(LUMARIS_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
        EXPECT_TRUE(root_->grab().save(path)) << path.toStdString();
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

}  // namespace
}  // namespace lumaris::app
