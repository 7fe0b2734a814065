// Two peer connections of one process over loopback: how long from creating the offer to
// the first decoded frame of a 1280x720 screen track, and how fast one data channel moves
// 20 MiB with buffered-amount flow control.

#include "event_wait.hpp"
#include "loopback_peers.hpp"
#include "media_pumps.hpp"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

namespace lumaris::webrtc {
namespace {

using testing::LoopbackPeers;
using testing::waitUntil;

// The function-local statics are built in order on the first call and destroyed in reverse, so the
// application exists before the engine and outlives it. The argument count and array are static
// because QCoreApplication keeps referring to them after its constructor returns.
PeerConnectionFactory& factory() {
    static int argc = 1;
    static char name[] = "webrtc_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static PeerConnectionFactory instance(EngineOptions{.audioOutput = ""});
    return instance;
}

class FirstFrameSink : public VideoSink {
public:
    // Only the arrival counts, so the frame is dropped at once. The flag is atomic, so the
    // delivering thread may differ from the one that polls it.
    void onFrame(std::shared_ptr<const VideoFrame>) override { arrived = true; }
    std::atomic<bool> arrived{false};
};

// Creates the offer, completes the exchange and waits for the first decoded frame; answers
// the elapsed time, or nothing when a step failed.
std::optional<std::chrono::duration<double>> offerToFirstFrame(const std::shared_ptr<VideoTrackSource>& source) {
    LoopbackPeers peers(factory());
    // The channel and the track are added before negotiate() so that the offer covers them, and
    // before the clock starts so that neither is timed.
    if (!peers.offerer().createDataChannel("input-reliable")) return std::nullopt;
    if (!peers.offerer().addTrack(MediaStreamTrack::createVideoTrack("screen", source), {"screen"}))
        return std::nullopt;
    FirstFrameSink sink;
    std::shared_ptr<MediaStreamTrack> received;
    // Connected before negotiate(), since the track may be announced while the exchange runs.
    // Holding the track in `received` lets the sink be detached after the wait.
    QObject::connect(&peers.answerer(), &PeerConnection::trackReceived, [&](const TrackEvent& event) {
        received = event.track;
        received->addSink(&sink);
    });

    const auto start = std::chrono::steady_clock::now();
    // The result tests true on failure, hence no negation.
    if (peers.negotiate()) return std::nullopt;
    if (!waitUntil([&] { return sink.arrived.load(); })) return std::nullopt;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The clock has been read by now, so detaching is not timed; it must still happen before
    // `sink` goes out of scope.
    received->removeSink(&sink);
    return elapsed;
}

void BM_OfferToFirstDecodedFrame(benchmark::State& state) {
    auto source = std::make_shared<VideoTrackSource>(30);
    testing::FramePump pump(source, 1280, 720, 30);
    if (!offerToFirstFrame(source)) {  // loads the plugins and makes the DTLS certificate
        state.SkipWithError("the warm-up connection failed");
        return;
    }
    for (auto _ : state) {
        const auto elapsed = offerToFirstFrame(source);
        if (!elapsed) {
            state.SkipWithError("no decoded frame arrived");
            return;
        }
        // SetIterationTime takes seconds, which is what a duration<double> counts: 0.25 is
        // reported as 250 ms. Building and closing the peers stay outside the figure.
        state.SetIterationTime(elapsed->count());
    }
}
BENCHMARK(BM_OfferToFirstDecodedFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DataChannelThroughput(benchmark::State& state) {
    constexpr std::size_t kTotal = 20u << 20;
    // 20 MiB is 20,971,520 bytes, so a run takes 342 pieces, 21,012,480 bytes. As 341 pieces fall
    // short of the total, the wait below ends only with the last one, and none is left over to
    // count towards the next iteration.
    constexpr std::size_t kPiece = 61'440;
    constexpr std::uint64_t kHigh = 4u << 20;
    constexpr std::uint64_t kLow = 1u << 20;

    LoopbackPeers peers(factory());
    auto created = peers.offerer().createDataChannel("file-bulk");
    std::shared_ptr<DataChannel> receiver;
    QObject::connect(&peers.answerer(), &PeerConnection::dataChannelReceived,
                     [&](std::shared_ptr<DataChannel> channel) { receiver = std::move(channel); });
    if (!created || peers.negotiate() ||
        !waitUntil([&] { return receiver && receiver->state() == DataChannelState::Open; })) {
        state.SkipWithError("the channel did not open");
        return;
    }
    DataChannel& sender = **created;
    sender.setBufferedAmountLowThreshold(kLow);
    const std::vector<std::byte> piece(kPiece, std::byte{0x5a});
    std::size_t received = 0;
    QObject::connect(receiver.get(), &DataChannel::messageReceived,
                     [&](const DataChannelMessage& message) { received += message.binary().size(); });
    std::size_t sent = 0;
    // Sends until the total is reached, 4 MiB are buffered or send() refuses. A refused piece is
    // not added to `sent`, so the next call offers it again.
    const auto pump = [&] {
        while (sent < kTotal && sender.bufferedAmount() < kHigh && sender.send(std::span(piece))) sent += kPiece;
    };
    QObject::connect(&sender, &DataChannel::bufferedAmountLow, pump);

    for (auto _ : state) {
        sent = 0;
        received = 0;
        // The first call fills the buffer; later ones come from bufferedAmountLow, once the
        // backlog has drained to 1 MiB.
        pump();
        if (!waitUntil([&] { return received >= kTotal; }, std::chrono::milliseconds(60000))) {
            state.SkipWithError("the transfer stalled");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_DataChannelThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumaris::webrtc
