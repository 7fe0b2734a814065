// Decrypted video shards of arbitrary headers and lengths, fed to the frame assembly as the
// receive thread does (admission test first), with time moving between them; and the same
// bytes read as a STUN answer.
//
// Input: 2 bytes of limits, then records of a 16-byte header, a length byte, that many bytes of
// plaintext and a byte of milliseconds to let pass.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "clock.hpp"
#include "gamestream/media_datagram.hpp"
#include "gamestream_video_receiver/frame_assembler.hpp"
#include "gamestream_video_receiver/receiver_stun.hpp"

using namespace lumaris::native;

namespace {

class FuzzClock final : public lumaris::service::Clock {
public:
    std::chrono::steady_clock::time_point monotonic_now() const override { return now_; }
    std::chrono::system_clock::time_point wall_now() const override { return {}; }
    void advance(std::chrono::milliseconds by) { now_ += by; }

private:
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    (void)stun_answer_ipv4(input, lumaris::service::gamestream::stun::TransactionId{});
    if (size < 2) return 0;

    ReceiverOutput output;
    std::atomic<bool> stop{false};
    FuzzClock clock;
    FrameAssembler assembler(
        output, stop, clock,
        {.max_frames = std::size_t{1} + data[0] % 8, .max_bytes = std::size_t{64} << (data[1] % 16)});
    for (auto rest = input.subspan(2); rest.size() >= lumaris::service::kVideoHeaderSize + 2;) {
        const auto header =
            lumaris::service::VideoPacketHeader::decode(rest.first<lumaris::service::kVideoHeaderSize>());
        const std::size_t length = rest[lumaris::service::kVideoHeaderSize];
        rest = rest.subspan(lumaris::service::kVideoHeaderSize + 1);
        if (rest.size() < length + 1) break;
        const std::vector<std::uint8_t> plaintext(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length));
        clock.advance(std::chrono::milliseconds(rest[length]));
        rest = rest.subspan(length + 1);

        assembler.expire(clock.monotonic_now());
        if (assembler.admits(header.frame_index)) assembler.take_shard(header, plaintext);
        auto locked = output.lock();
        while (auto frame = (*locked)->take(clock.monotonic_now())) {
            if (frame->length == 0) __builtin_trap();
        }
    }
    return 0;
}
