/*
 * Builds the viewer's object graph on first use and hands out its sessions and ports by session
 * id. attach() must come first: it records the container, notes whether someone is signed in and
 * starts listening for changes. The first call that goes through composed() then creates the
 * Composition, whose manager, connection service and session providers refer to one another and
 * share the container's signaling client. Ports and controls are created on first request and kept
 * for later calls. A sign-out ends the connection but leaves the graph in place for the next user.
 */
#include "ui/viewer_services.hpp"

#include "codec_capabilities.hpp"
#include "gamestream/gamestream_media_session.hpp"
#include "gamestream/gamestream_nvhttp_client.hpp"
#include "gamestream/macos_gamestream_audio_backend.hpp"
#include "gamestream/method_channel_native_video_backend.hpp"
#include "session/sdl_gamepad_source.hpp"
#include "ui/app_container.hpp"
#include "ui/remote_control_ports.hpp"
#include "ui/viewer_native_crypto.hpp"

namespace lumaris::app {
namespace {

// Lists the MIME types in the order the engine reports them. The list can be empty, but the error
// side of the result goes unused here.
std::expected<QStringList, QString> engineReceiverCodecs() {
    QStringList codecs;
    for (const auto& codec : webrtc::CodecCapabilities::receiverCapabilities(webrtc::MediaKind::Video))
        codecs << QString::fromStdString(codec.mimeType);
    return codecs;
}

// Both a user and a non-empty access token are required, so losing either one counts as signed
// out.
bool viewerSignedIn(const AuthState& state) {
    return state.user.has_value() && state.accessToken.has_value() && !state.accessToken->isEmpty();
}

}  // namespace

// Built in dependency order; torn down by the destructor below.
struct ViewerServices::Composition {
    // The callbacks below capture `container` and `parts` by reference and run later, so both must
    // outlive this object. ViewerServices declares parts_ before composition_, which makes the
    // composition go first on destruction.
    Composition(AppContainer& container, const ViewerServicesParts& parts, engine::BinaryMessenger messenger)
        : signaling(container.signaling()),
          textures(container.textures()),
          peers(container.peerConnections()),
          gameStreams(
              GameStreamSessionServices{
                  .clock = container.clock(),
                  .relay = relayThrough(signaling),
                  .parityRepairAvailable = parts.native != nullptr && parts.native->isBound("lumaris_fec_reconstruct"),
                  .work = work},
              [&container, &parts, work = work](const QString&) {
                  // The UI loop's binding belongs to the entry point, which outlives the viewer.
                  const std::shared_ptr<NativeBridge> native(std::shared_ptr<void>(), parts.native);
                  // The pointer has no owner behind it, so copies do not extend the bridge's life.
                  // When parts.native is null, both UI-loop callables come out empty, while the
                  // worker factory still depends on the library path alone.
                  return std::make_shared<GameStreamMediaSession>(
                      GameStreamMediaServices{.clock = container.clock(),
                                              .work = work,
                                              .gcmDecrypt = bridgeGcmDecrypt(native),
                                              .fecReconstruct = bridgeFecReconstruct(native),
                                              .workerCrypto = nativeWorkerCrypto(parts.nativeLibraryPath)});
              }),
          webRtcSessions([this](const QString& hostClientId) -> RemoteSessionNotifier& {
              // `sessions` is still null while this initializer runs. Looking it up inside the
              // callback defers the access until a session is asked for, which must not happen
              // before the constructor body has filled it.
              return sessions->notifierFor(hostClientId);
          }),
          startUp({.sessions = gameStreams,
                   .settings = container.settings(),
                   .clock = container.clock(),
                   .viewerSessions = webRtcSessions,
                   .videoBackend = [messenger, &clock = container.clock()](
                                       std::function<void()> onFirstFrameRendered) -> GameStreamVideoBackends {
                       // The program's decoder, which reads the stream itself where its native
                       // receiver is there.
                       auto backend =
                           MethodChannelNativeVideoBackend::create(messenger, std::move(onFirstFrameRendered), clock);
                       // One backend object fills both roles, so the decoder and the native
                       // receiver share its state and lifetime.
                       return {.decoder = backend, .nativeReceiver = backend};
                   },
                   .audioBackend = [messenger]() -> std::shared_ptr<GameStreamAudioBackend> {
                       return MacOSGameStreamAudioBackend::create(messenger);
                   }}),
          manager({.signaling = signaling,
                   .settings = container.settings(),
                   .clock = container.clock(),
                   .viewerSessions = webRtcSessions,
                   .gameStreamStartUp = startUp}),
          connections({.signaling = signaling,
                       .settings = container.settings(),
                       .clock = container.clock(),
                       .manager = manager,
                       .receiverCodecs = engineReceiverCodecs}),
          managerLink(manager),
          directLink(connections),
          connectionPort(manager) {
        // The manager and the service need each other. The service takes the manager at
        // construction, so the manager can be given the service only afterwards.
        manager.bindConnectionService(connections);
        // Made in the body because it refers to managerLink and directLink, which are declared
        // after it and do not exist yet when its own initializer would run.
        sessions =
            std::make_unique<RemoteSessionProvider>(RemoteSessionServices{.clock = container.clock(),
                                                                          .signaling = signaling,
                                                                          .settings = container.settings(),
                                                                          .peers = peers,
                                                                          .connectionManager = managerLink,
                                                                          .directConnect = directLink,
                                                                          .iceConfiguration = parts.iceConfiguration});
    }

    ~Composition() {
        // The manager lets go of its sessions before they go; the pages' ports before the sessions.
        manager.dispose();
        viewerPorts.clear();
        viewerControls.clear();
        // Left to the implicit member destruction, the sessions would go after managerLink,
        // directLink and the manager, which are declared later and so destroyed earlier. Resetting
        // here lets them end while those references still hold.
        sessions.reset();
    }

    SignalingService& signaling;
    engine::TextureRegistry* textures;
    // Declared before gameStreams, whose initializer copies this pointer. Members are initialized
    // in declaration order, so moving it below would copy a pointer that is not yet constructed.
    std::shared_ptr<AsyncQuiescenceTracker> work = std::make_shared<AsyncQuiescenceTracker>();
    webrtc::PeerConnectionFactory& peers;
    GameStreamSessionProvider gameStreams;
    std::unique_ptr<RemoteSessionProvider> sessions;
    NotifierWebRtcViewerSessions webRtcSessions;
    GameStreamSessionStartUp startUp;
    ConnectionManagerNotifier manager;
    ConnectionService connections;
    ManagerForViewerSessions managerLink;
    DirectConnectForViewerSessions directLink;
    // sessionFor hands out raw pointers to the entries of these two maps, so an entry stays until
    // the destructor clears it.
    std::map<QString, std::unique_ptr<NotifierRemoteViewerSession>> viewerPorts;
    std::map<QString, std::unique_ptr<NotifierViewerControls>> viewerControls;
    ManagerRemoteConnectionSession connectionPort;
    ManagerConnectionControls connectionControls{manager};
    SdlGamepadSource gamepads;
};

ViewerServices::ViewerServices(ViewerServicesParts parts) : parts_(std::move(parts)) {}

// Defined here because Composition is incomplete in the header, where the unique_ptr could not
// delete it. The composition is destroyed before detachedMessenger_, which is declared ahead of
// it.
ViewerServices::~ViewerServices() = default;

void ViewerServices::attach(AppContainer& container) {
    container_ = &container;
    AuthNotifier& auth = container.authNotifier();
    // Seeded from the present state because onAuthChanged looks for the step from signed in to
    // signed out. Starting from false would miss the sign-out of a user who was already signed in
    // at this point.
    signedIn_ = viewerSignedIn(auth.state());
    QObject::connect(&auth, &AuthNotifier::stateChanged, this, &ViewerServices::onAuthChanged);
    // Long before the person connects, so that the first connection knows which server answers.
    container.peerConnections().prepareStunServers(parts_.iceConfiguration());
}

void ViewerServices::onAuthChanged() {
    const bool signedIn = viewerSignedIn(container_->authNotifier().state());
    // True on the step from signed in to signed out. A token refresh (true to true) or a change
    // while signed out (false to false) leaves the connection alone.
    const bool signedOut = signedIn_ && !signedIn;
    signedIn_ = signedIn;
    // The connection of the user who left must not carry on under the next one.
    if (signedOut && composition_) {
        // The manager disconnects first, while the signaling client it was built with is still
        // open.
        composition_->manager.disconnect();
        composition_->signaling.close();
    }
}

ViewerServices::Composition& ViewerServices::composed() {
    if (!composition_) {
        // Without attach() there is no container to take the services from.
        Q_ASSERT(container_ != nullptr);
        engine::BinaryMessenger messenger = [&] {
            if (container_->messenger()) return *container_->messenger();
            detachedMessenger_ = std::make_unique<engine::EngineMessenger>();
            return detachedMessenger_->appSide();
        }();
        composition_ = std::make_unique<Composition>(*container_, parts_, messenger);
    }
    return *composition_;
}

ConnectionManagerNotifier& ViewerServices::manager() {
    return composed().manager;
}

RemoteSessionNotifier& ViewerServices::viewerSession(const QString& sessionId) {
    return composed().sessions->notifierFor(sessionId);
}

QCoro::Task<std::expected<QString, QString>> ViewerServices::directConnectToDevice(QString deviceId, QString pin,
                                                                                   QString codec) {
    // An empty PIN is passed on as no credential, so the service can tell a missing PIN from a
    // given one.
    const std::optional<QString> credential = pin.isEmpty() ? std::nullopt : std::optional(pin);
    auto connected = co_await composed().connections.directConnectToDevice(deviceId, credential, codec);
    // Callers get the message alone; the kind of error stops here.
    if (!connected) co_return std::unexpected(connected.error().message);
    co_return *connected;
}

void ViewerServices::setReconnectInfo(const QString& sessionId, const QString& deviceId, const QString& pin,
                                      const QString& hostPlatform) {
    viewerSession(sessionId).setReconnectInfo(deviceId, pin, hostPlatform);
    // viewerPort creates the port if this is the first mention of the session, so the platform is
    // recorded even before a page asks for its ports.
    viewerPort(sessionId).setHostPlatform(hostPlatform);
}

NotifierRemoteViewerSession& ViewerServices::viewerPort(const QString& sessionId) {
    Composition& composition = composed();
    auto& port = composition.viewerPorts[sessionId];
    // The lookup above inserts an empty slot for a new id. Attaching the file channel inside this
    // branch ties it to the port's creation, so later calls do not attach it again.
    if (!port) {
        RemoteSessionNotifier& session = composition.sessions->notifierFor(sessionId);
        FileTransferNotifier& files = container_->fileTransfers().notifierFor(sessionId);
        attachSessionFileChannel(session, files);
        port = std::make_unique<NotifierRemoteViewerSession>(session, files, composition.textures);
    }
    return *port;
}

RemoteSessionPorts ViewerServices::sessionFor(const QString& sessionId) {
    Composition& composition = composed();
    // An empty id names no viewer session: the manager-wide ports are filled in, and no entry is
    // made in either map.
    if (sessionId.isEmpty())
        return {.connection = &composition.connectionPort, .connectionControls = &composition.connectionControls};
    auto& controls = composition.viewerControls[sessionId];
    if (!controls) controls = std::make_unique<NotifierViewerControls>(composition.sessions->notifierFor(sessionId));
    // viewerPort may insert into the other map, which leaves `controls` valid. The pointers
    // returned here last as long as the composition.
    return {.viewer = &viewerPort(sessionId),
            .connection = &composition.connectionPort,
            .gamepads = &composition.gamepads,
            .connectionControls = &composition.connectionControls,
            .viewerControls = controls.get()};
}

}  // namespace lumaris::app
