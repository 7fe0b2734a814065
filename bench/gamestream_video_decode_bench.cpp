// Decode-to-texture latency of one 1080p H.264 access unit: from admission to the decoder until
// its image is published to the texture and the unit is answered (Annex-B conversion, sample,
// libavcodec decode, conversion to 32-bit pixels, publication), one unit at a time. Reported as
// the median and the 99th percentile over all units decoded.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "avcodec_video_compression.hpp"
#include "avcodec_video_decompression.hpp"
#include "gamestream_video_decoder.hpp"
#include "timer_source.hpp"

namespace {

using namespace lumaris;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kFrames = 60;

// A picture whose bands move with the frame number, so that every frame codes some change.
std::shared_ptr<const platform::PixelBuffer> picture(std::size_t frame) {
    auto image = std::make_shared<platform::PixelBuffer>(platform::PixelBuffer::bgra(kWidth, kHeight));
    auto& plane = image->planes[0];
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        auto* row = plane.bytes.data() + std::size_t{y} * plane.bytes_per_row;
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const auto band = static_cast<std::uint8_t>((x + y + frame * 16) / 8);
            row[x * 4] = band, row[x * 4 + 1] = static_cast<std::uint8_t>(band * 3), row[x * 4 + 2] = 255 - band;
            row[x * 4 + 3] = 255;
        }
    }
    return image;
}

void appendStartCoded(Bytes& unit, std::span<const std::uint8_t> nal) {
    unit.insert(unit.end(), {0, 0, 0, 1});
    unit.insert(unit.end(), nal.begin(), nal.end());
}

// Annex-B access units of a 1080p stream made by the libx264 session, a keyframe first (with its
// parameter sets) and dependent frames after it.
std::vector<Bytes> encodeStream() {
    platform::AvcodecVideoCompression compression;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Bytes> units;
    std::unique_ptr<platform::CompressionSession> session;
    compression.create_session(
        kWidth, kHeight, platform::VideoCodecType::H264, {}, {.pixel_format = platform::kPixelFormatBGRA},
        [&](std::uint64_t, std::int32_t, bool, const platform::EncodedSample* sample) {
            Bytes unit;
            if (sample != nullptr) {
                if (units.empty()) {
                    for (const auto& set : sample->parameter_sets) appendStartCoded(unit, set);
                }
                for (std::size_t at = 0; at + 4 <= sample->data.size();) {
                    const std::size_t length = (std::size_t{sample->data[at]} << 24) | (sample->data[at + 1] << 16) |
                                               (sample->data[at + 2] << 8) | sample->data[at + 3];
                    appendStartCoded(unit, std::span(sample->data).subspan(at + 4, length));
                    at += 4 + length;
                }
            }
            std::lock_guard lock(mutex);
            units.push_back(std::move(unit));
            done.notify_all();
        },
        session);
    session->set_property(platform::CompressionProperty::MaxKeyFrameInterval, std::int32_t{1000});
    for (std::size_t i = 0; i < kFrames; ++i) {
        bool dropped = false;
        session->encode_frame(picture(i), {}, {}, i == 0, i, dropped);
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return units.size() == kFrames; });
    return units;
}

double percentile(std::vector<double> values, double share) {
    std::ranges::sort(values);
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

void BM_DecodeToTexture(benchmark::State& state) {
    static const auto units = encodeStream();
    const program::GameStreamVideoPlatform platform{
        .decompression = std::make_shared<platform::AvcodecVideoDecompression>(),
        .dispatch = std::make_shared<platform::Dispatch>(std::make_shared<platform::SystemTimerSource>()),
        .clock = std::make_shared<platform::SystemMonotonicClock>(),
        .budget = std::make_shared<program::GameStreamVideoSessionBudget>(),
        // Answers run where they are made: the latency ends when the unit is answered.
        .postToMain = [](std::function<void()> work) { work(); },
    };
    const auto texture = std::make_shared<program::GameStreamPixelBufferTexture>(platform.clock);
    const auto decoder = program::GameStreamVideoDecoder::make(
        texture, 60, [] {}, [](auto, auto) {}, platform);

    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> published;
    std::vector<double> latencies;
    std::int64_t frameIndex = 0;
    for (auto _ : state) {
        // The stream plays in a loop; its keyframe repeats the same parameter sets.
        const auto& unit = units[static_cast<std::size_t>(frameIndex) % units.size()];
        const auto owner = std::make_shared<const Bytes>(unit);
        published.reset();
        const auto start = std::chrono::steady_clock::now();
        decoder->admit({std::span(*owner), owner, program::GameStreamVideoCodec::h264, frameIndex,
                        frameIndex % static_cast<std::int64_t>(units.size()) == 0, true},
                       [&](program::GameStreamVideoResult result) {
                           std::lock_guard lock(mutex);
                           published = result && result->find("framePublished")->asBool().value_or(false);
                           answered.notify_all();
                       });
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return published.has_value(); });
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!*published) {
            state.SkipWithError("a unit was not published");
            break;
        }
        state.SetIterationTime(elapsed.count());
        latencies.push_back(elapsed.count() * 1e6);
        ++frameIndex;
    }
    decoder->stop();
    if (latencies.empty()) return;
    state.counters["median_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["frames"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_DecodeToTexture)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
