/*
 * Sends 25 sealed packets through the audio path and checks the counts at both ends: received and
 * lost at the reception, buffers and frames at the null output. The order of the set-up matters:
 * the plugin is registered before the adapter initializes, that initialization installs the packet
 * handler, and the sender's address is committed as the source before the first datagram goes out.
 * The datagrams arrive through the Qt event loop, which the waits keep running.
 */
#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include "await_task.hpp"
#include "core/clock.hpp"
#include "engine/engine_host.hpp"
#include "gamestream/gamestream_audio_adapter.hpp"
#include "gamestream/gamestream_audio_reception.hpp"
#include "gamestream/macos_gamestream_audio_backend.hpp"
#include "gamestream_audio_sealer.hpp"
#include "macos_gamestream_audio_plugin.hpp"
#include "null_audio_output.hpp"
#include "opus_tone.hpp"
#include "timer_source.hpp"

// App's audio path end to end: sealed Opus datagrams on a loopback socket are received, opened,
// handed through the adapter and the macOS back-end to the program's plugin, decoded and played
// into the null output, which plays in real time.
namespace lumaris::program {
namespace {

using app::testing::waitUntil;

app::GameStreamSessionKeys streamKeys() {
    std::array<std::uint8_t, 16> video{}, audio{}, iv{};
    video.fill('v');
    audio.fill('a');
    iv.fill('i');
    return {app::GameStreamKey(video), app::GameStreamKey(audio), app::GameStreamKey(iv)};
}

TEST(GameStreamAudioPlaybackTest, ReceivedPacketsArePlayedWithoutASequenceGap) {
    const auto timers = std::make_shared<platform::SystemTimerSource>();
    const auto output = std::make_shared<platform::NullAudioOutput>(timers);
    engine::EngineHost host{engine::EngineProject()};
    const auto plugin = MacOSGameStreamAudioPlugin::registerWith(
        host.pluginRegistry().registrarForPlugin("MacOSGameStreamAudioPlugin"),
        {.output = output, .dispatch = std::make_shared<platform::Dispatch>(timers), .postToMain = qtMainThreadPost()});

    app::GameStreamReceptionCounters counters;
    app::GameStreamAudioReception reception(counters);
    reception.setDecryptor(std::make_shared<app::GameStreamPacketDecryptor>(streamKeys(), app::GameStreamCrypto()));
    app::SystemClock clock;
    int playbackStarts = 0;
    const auto adapter = app::GameStreamAudioAdapter::create(
        app::MacOSGameStreamAudioBackend::create(host.appMessenger()), clock, [&] { ++playbackStarts; }, {});
    // The adapter attaches itself to the reception by passing its handler to the first callback;
    // the second one detaches it.
    const auto initialized = app::testing::waitWithin(adapter->initialize(
        [&](app::GsAudioPacketHandler handler) -> std::expected<void, app::GameStreamError> {
            reception.setPacketHandler(std::move(handler));
            return {};
        },
        [&](const app::GsAudioPacketHandler&) { reception.setPacketHandler(nullptr); }));
    // Three things must hold: the wait ended with an answer, the answer is no error, and its value
    // is true.
    ASSERT_TRUE(initialized && initialized->has_value() && **initialized);

    QUdpSocket audio;
    QUdpSocket sender;
    ASSERT_TRUE(audio.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(sender.bind(QHostAddress::LocalHost, 0));
    // Binding to port 0 lets the system choose the port, so the source can be named only after the
    // sender is bound.
    reception.setCommittedSource(app::GameStreamAudioReception::Source{QHostAddress::LocalHost, sender.localPort()});
    QObject::connect(&audio, &QUdpSocket::readyRead, &audio, [&] {
        // One readyRead can stand for several datagrams, and Qt does not emit it again while some
        // wait unread, so the socket is drained each time.
        while (audio.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = audio.receiveDatagram();
            reception.process({datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort())});
        }
    });

    ::lumaris::testing::OpusTone tone;
    constexpr int kPackets = 25;
    for (int index = 0; index < kPackets; ++index) {
        // Index 5 gives 65,535, index 6 wraps to 0 and the last, 24, gives 18. The timestamp grows
        // by 960 samples a packet, 20 ms at 48 kHz, and reaches 23,040 without wrapping.
        const auto sequence = static_cast<std::uint16_t>(65'530 + index);
        sender.writeDatagram(app::testing::sealGameStreamAudio(sequence, 960u * index, tone.next(), streamKeys()),
                             QHostAddress::LocalHost, audio.localPort());
    }
    ASSERT_TRUE(waitUntil([&] { return counters.packetsReceived == kPackets; })) << counters.packetsReceived;
    EXPECT_EQ(counters.packetsLost, 0) << "across the wrap of the sequence";
    ASSERT_TRUE(waitUntil([&] { return output->played_buffers() >= 1; }));
    EXPECT_EQ(playbackStarts, 1);
    EXPECT_EQ(output->played_frames(), output->played_buffers() * 960) << "every packet played as 20 ms";
    EXPECT_EQ(adapter->state().phase, app::GameStreamAudioAdapterPhase::ready);

    app::testing::waitWithin(adapter->dispose());
    const auto played = output->played_buffers();
    // Disposing may cut playback short, so this is only an upper bound: no more buffers are played
    // than were submitted.
    EXPECT_LE(played, static_cast<std::uint64_t>(adapter->submittedPackets()));
}

}  // namespace
}  // namespace lumaris::program
