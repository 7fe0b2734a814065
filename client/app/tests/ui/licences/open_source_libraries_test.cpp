#include "ui/open_source_libraries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <span>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include "engine_options.hpp"
#include "event_wait.hpp"
#include "gstreamer_modules.hpp"
#include "licences_page_check.hpp"
#include "loopback_peers.hpp"
#include "media_pumps.hpp"
#include "media_stream_track.hpp"
#include "peer_connection.hpp"

namespace lumaris::app {
namespace {

QSet<QString> listedPackages() {
    QSet<QString> packages;
    for (const OpenSourceLibrary& library : openSourceLibraries())
        for (const QString& package : library.packages) packages.insert(package);
    return packages;
}

class CountingSinks final : public webrtc::VideoSink, public webrtc::AudioSink {
public:
    void onFrame(std::shared_ptr<const webrtc::VideoFrame>) override { ++frames; }
    void onSamples(std::span<const std::int16_t>, int, int) override { ++soundDeliveries; }

    std::atomic<int> frames{0};
    std::atomic<int> soundDeliveries{0};
};

// A WebRTC session of the program's engine, host to viewer over 127.0.0.1: the host's screen and
// sound, and a data channel, until the viewer has decoded both. The viewer's sound goes to no
// speaker: the sinks that playing it may load are counted apart.
void holdASession() {
    webrtc::PeerConnectionFactory factory(webrtc::EngineOptions{.audioOutput = "fakesink"});
    // Both ends bundle every medium on one transport, as the host and the viewer do.
    webrtc::PeerConnectionConfiguration bundled = webrtc::testing::loopbackConfiguration();
    bundled.bundlePolicy = webrtc::BundlePolicy::MaxBundle;
    webrtc::testing::LoopbackPeers peers(factory, bundled, bundled);
    auto screen = std::make_shared<webrtc::VideoTrackSource>(30);
    auto sound = std::make_shared<webrtc::AudioTrackSource>();
    webrtc::testing::FramePump framePump(screen, 320, 240, 30);
    webrtc::testing::TonePump tonePump(sound);
    // As the host opens them: its channels, then its tracks.
    const auto channel = peers.offerer().createDataChannel("input-reliable");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(peers.offerer().addTrack(webrtc::MediaStreamTrack::createVideoTrack("screen", screen), {"screen"}));
    ASSERT_TRUE(peers.offerer().addTrack(webrtc::MediaStreamTrack::createAudioTrack("sound", sound), {"screen"}));
    CountingSinks sinks;
    std::vector<std::shared_ptr<webrtc::MediaStreamTrack>> received;
    bool channelReceived = false;
    QObject::connect(&peers.answerer(), &webrtc::PeerConnection::trackReceived, [&](const webrtc::TrackEvent& event) {
        if (event.track->kind() == webrtc::MediaKind::Video)
            event.track->addSink(static_cast<webrtc::VideoSink*>(&sinks));
        if (event.track->kind() == webrtc::MediaKind::Audio)
            event.track->addSink(static_cast<webrtc::AudioSink*>(&sinks));
        received.push_back(event.track);
    });
    QObject::connect(&peers.answerer(), &webrtc::PeerConnection::dataChannelReceived,
                     [&](const std::shared_ptr<webrtc::DataChannel>&) { channelReceived = true; });
    const auto error = peers.negotiate();
    ASSERT_FALSE(error) << error->message();
    EXPECT_TRUE(webrtc::testing::waitUntil([&] {
        return sinks.frames > 5 && sinks.soundDeliveries > 5 && channelReceived;
    })) << sinks.frames
        << " frames, " << sinks.soundDeliveries << " pieces of sound";
    for (const auto& track : received) {
        track->removeSink(static_cast<webrtc::VideoSink*>(&sinks));
        track->removeSink(static_cast<webrtc::AudioSink*>(&sinks));
    }
}

class OpenSourceLibrariesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable(QStringLiteral("dpkg")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("ldd")).isEmpty())
            GTEST_SKIP() << "dpkg and ldd are needed";
    }
};

TEST_F(OpenSourceLibrariesTest, EveryLibraryThatTheProgramOrItsNativeLibraryLinksIsListed) {
    for (const char* binary : {LUMARIS_PROGRAM_PATH, LUMARIS_NATIVE_LIBRARY_PATH}) {
        SCOPED_TRACE(binary);
        const QStringList files = testing::linkedSharedLibraries(QString::fromUtf8(binary));
        ASSERT_GT(files.size(), 10);
        EXPECT_EQ(testing::librariesMissingFromTheLicencesPage(files), QStringList());
    }
}

// What no linker sees: the GStreamer plugins that a WebRTC session loads for the elements the
// engine and webrtcbin create (DTLS, SRTP, ICE, RTP, codecs, conversions), those that playing its
// sound may load, and the libraries each of them links.
TEST_F(OpenSourceLibrariesTest, EveryModuleThatAWebRtcSessionLoadsIsListed) {
    holdASession();
    std::vector<std::string> plugins = webrtc::testing::loadedPluginFiles();
    std::ranges::copy(webrtc::testing::audioOutputPluginFiles(webrtc::EngineOptions{}.audioOutput),
                      std::back_inserter(plugins));
    QStringList files;
    for (const std::string& plugin : plugins) files << QString::fromStdString(plugin);
    files.removeDuplicates();
    for (const char* element : {"libgstwebrtc.so", "libgstdtls.so", "libgstsrtp.so", "libgstnice.so"}) {
        EXPECT_TRUE(std::ranges::any_of(files, [&](const QString& file) { return file.endsWith(element); }))
            << element << " was not loaded";
    }
    for (const QString& plugin : QStringList(files)) files << testing::linkedSharedLibraries(plugin);
    files.removeDuplicates();
    EXPECT_EQ(testing::librariesMissingFromTheLicencesPage(files), QStringList());
}

// Each listed package is installed, and where its copyright file names licences in the
// machine-readable form, the listed licence is one of them, or each of its "and" parts is.
TEST_F(OpenSourceLibrariesTest, EachLicenceIsTheOneItsDebianCopyrightFileGives) {
    // Its file spells the licence "LPGL-2.1+".
    const QSet<QString> misspelt{"libasound2"};
    static const QRegularExpression licenceField(QStringLiteral(R"(^License:\s*(.*\S)\s*$)"),
                                                 QRegularExpression::MultilineOption);
    const QStringList queried =
        testing::commandOutput(
            QStringLiteral("dpkg-query"),
            QStringList{QStringLiteral("-W"), QStringLiteral("-f=${Package} ${db:Status-Status}\\n")} +
                QStringList(listedPackages().values()))
            .split(u'\n');
    QSet<QString> installed;
    for (const QString& line : queried)
        if (line.endsWith(u" installed")) installed.insert(line.section(u' ', 0, 0));
    for (const OpenSourceLibrary& library : openSourceLibraries()) {
        SCOPED_TRACE(library.name.toStdString());
        ASSERT_FALSE(library.packages.isEmpty());
        const QStringList parts = library.licence.split(QStringLiteral(" and "));
        for (const QString& package : library.packages) {
            EXPECT_TRUE(installed.contains(package)) << package.toStdString() << " is not installed";
            QFile copyright(QStringLiteral("/usr/share/doc/%1/copyright").arg(package));
            ASSERT_TRUE(copyright.open(QIODevice::ReadOnly)) << copyright.fileName().toStdString();
            const QString text = QString::fromUtf8(copyright.readAll());
            if (!text.startsWith(u"Format:") || misspelt.contains(package)) continue;
            QSet<QString> named;
            for (auto match = licenceField.globalMatch(text); match.hasNext();) named.insert(match.next().captured(1));
            EXPECT_TRUE(named.contains(library.licence) ||
                        std::ranges::all_of(parts, [&](const QString& part) { return named.contains(part); }))
                << package.toStdString() << ": " << library.licence.toStdString() << " is not among "
                << QStringList(named.values()).join(u'|').toStdString();
        }
    }
}

}  // namespace
}  // namespace lumaris::app
