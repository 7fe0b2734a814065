#include "ui/open_source_libraries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <span>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include "engine_options.hpp"
#include "event_wait.hpp"
#include "gstreamer_modules.hpp"
#include "loopback_peers.hpp"
#include "media_pumps.hpp"
#include "media_stream_track.hpp"
#include "peer_connection.hpp"

namespace lumaris::app {
namespace {

// The sanitizer runtimes that test builds link; a shipped build does not.
const QSet<QString> kTestBuildOnly{"libasan8", "libubsan1"};

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The shared libraries `binary` loads, as the dynamic linker finds them here.
QStringList linkedFiles(const QString& binary) {
    QStringList files;
    static const QRegularExpression resolved(QStringLiteral(R"(=> (/\S+) \()"));
    for (const QString& line : run(QStringLiteral("ldd"), {binary}).split(u'\n')) {
        const auto match = resolved.match(line);
        if (match.hasMatch()) files << match.captured(1);
    }
    return files;
}

// The Debian package that owns each of `files`, looked up under its own path and under the path
// its links lead to (the package may list either).
QMap<QString, QString> owningPackages(const QStringList& files) {
    QStringList paths;
    for (const QString& file : files) paths << file << QFileInfo(file).canonicalFilePath();
    paths.removeDuplicates();
    QMap<QString, QString> owners;
    for (const QString& line : run(QStringLiteral("dpkg"), QStringList{QStringLiteral("-S")} + paths).split(u'\n')) {
        const qsizetype separator = line.indexOf(QStringLiteral(": /"));
        if (separator < 0) continue;
        const QString package = line.left(separator).section(u':', 0, 0);
        owners.insert(line.mid(separator + 2), package);
    }
    QMap<QString, QString> byFile;
    for (const QString& file : files) {
        const QString owner = owners.value(file, owners.value(QFileInfo(file).canonicalFilePath()));
        byFile.insert(file, owner);
    }
    return byFile;
}

QSet<QString> listedPackages() {
    QSet<QString> packages;
    for (const OpenSourceLibrary& library : openSourceLibraries())
        for (const QString& package : library.packages) packages.insert(package);
    return packages;
}

// Expects each file to come in a Debian package that the list names.
void expectListed(const QStringList& files) {
    const QSet<QString> listed = listedPackages();
    const QMap<QString, QString> owners = owningPackages(files);
    for (const auto& [file, package] : owners.asKeyValueRange()) {
        EXPECT_FALSE(package.isEmpty()) << "no Debian package owns " << file.toStdString();
        if (package.isEmpty() || kTestBuildOnly.contains(package)) continue;
        EXPECT_TRUE(listed.contains(package)) << file.toStdString() << " of " << package.toStdString();
    }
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
        const QStringList files = linkedFiles(QString::fromUtf8(binary));
        ASSERT_GT(files.size(), 10);
        expectListed(files);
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
    for (const QString& plugin : QStringList(files)) files << linkedFiles(plugin);
    files.removeDuplicates();
    expectListed(files);
}

// Each listed package is installed, and where its copyright file names licences in the
// machine-readable form, the listed licence is one of them, or each of its "and" parts is.
TEST_F(OpenSourceLibrariesTest, EachLicenceIsTheOneItsDebianCopyrightFileGives) {
    // Its file spells the licence "LPGL-2.1+".
    const QSet<QString> misspelt{"libasound2"};
    static const QRegularExpression licenceField(QStringLiteral(R"(^License:\s*(.*\S)\s*$)"),
                                                 QRegularExpression::MultilineOption);
    const QStringList queried =
        run(QStringLiteral("dpkg-query"),
            QStringList{QStringLiteral("-W"), QStringLiteral("-f=${Package} ${db:Status-Status}\\n")} +
                QStringList(listedPackages().values()))
            .split(u'\n');
    QSet<QString> installed;
    for (const QString& line : queried)
        if (line.endsWith(u" installed")) installed.insert(line.section(u' ', 0, 0));
    for (const OpenSourceLibrary& library : openSourceLibraries()) {
        SCOPED_TRACE(library.name.toStdString());
        ASSERT_FALSE(library.packages.isEmpty());
        for (const QString& package : library.packages)
            EXPECT_TRUE(installed.contains(package)) << package.toStdString() << " is not installed";
        QFile copyright(QStringLiteral("/usr/share/doc/%1/copyright").arg(library.packages.front()));
        ASSERT_TRUE(copyright.open(QIODevice::ReadOnly)) << copyright.fileName().toStdString();
        const QString text = QString::fromUtf8(copyright.readAll());
        if (!text.startsWith(u"Format:") || misspelt.contains(library.packages.front())) continue;
        QSet<QString> named;
        for (auto match = licenceField.globalMatch(text); match.hasNext();) named.insert(match.next().captured(1));
        const QStringList parts = library.licence.split(QStringLiteral(" and "));
        EXPECT_TRUE(named.contains(library.licence) ||
                    std::ranges::all_of(parts, [&](const QString& part) { return named.contains(part); }))
            << library.licence.toStdString() << " is not among "
            << QStringList(named.values()).join(u'|').toStdString();
    }
}

}  // namespace
}  // namespace lumaris::app
