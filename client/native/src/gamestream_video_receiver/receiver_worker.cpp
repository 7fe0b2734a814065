/*
 * Runs the loop of a receiver's thread. Each turn applies queued commands, sends a due punch, ends
 * an overdue STUN transaction, gives up late frames and then waits briefly for one datagram. A
 * datagram is tried as the STUN answer first and otherwise goes through the media path, which
 * filters, decrypts and assembles it. Results and counters are published through update_output on
 * the shared record. Media is ignored until the first PunchCommand has been applied.
 */
#include "gamestream_video_receiver/receiver_worker.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <variant>
#include <vector>

#include "gamestream/aes_gcm.hpp"
#include "gamestream/media_datagram.hpp"
#include "gamestream_video_receiver/frame_assembler.hpp"
#include "gamestream_video_receiver/receiver_stats.hpp"
#include "gamestream_video_receiver/receiver_stun.hpp"
#include "native_log.hpp"

namespace lumaris::native {

namespace {

namespace stun = service::gamestream::stun;

constexpr std::chrono::milliseconds kPunchInterval{20};
// With the interval above, one command sends its punches at about 0, 20 and 40 ms.
constexpr int kPunchesPerCommand = 3;
constexpr std::chrono::milliseconds kStunTimeout{700};
// Caps the commands taken per turn, so a steady stream of them cannot keep the loop from reading
// the socket.
constexpr std::size_t kCommandsPerTurn = 16;
// Larger than kMaxUdpPayload, so a UDP datagram over IPv4 is not cut short on receipt.
constexpr std::size_t kReceiveBufferSize = 65536;
// A header and a tag with no payload between them; anything shorter is dropped before decoding.
constexpr std::size_t kMinVideoDatagram = service::kVideoHeaderSize + service::AesGcm::kTagSize;
// 65535 less 20 bytes of IPv4 header and 8 of UDP header.
constexpr std::size_t kMaxUdpPayload = 65507;

// The one STUN request in flight. An answer must match its server address, port and id.
struct StunTransaction {
    stun::TransactionId id{};
    Ipv4 server = 0;
    std::uint16_t port = 0;
    std::chrono::steady_clock::time_point deadline;
};

class ReceiverWorker {
public:
    ReceiverWorker(ReceiverSocket socket, service::AesGcm cipher, const ReceiverConfig& config,
                   std::shared_ptr<ReceiverRecord> record)
        : socket_(std::move(socket)),
          config_(config),
          record_(std::move(record)),
          cipher_(std::move(cipher)),
          assembler_(record_->output, record_->stop, *record_->clock,
                     {.max_frames = config.max_buffered_frames, .max_bytes = config.max_buffered_video_bytes}),
          buffer_(kReceiveBufferSize) {}

    // The flag is looked at between turns, and the receive time-out keeps an idle turn short, so a
    // stop is noticed without waking the socket.
    void run() {
        while (!record_->stop.load() && turn()) {
        }
    }

private:
    // One turn of the loop; false when the thread should end.
    bool turn() {
        for (std::size_t taken = 0; taken < kCommandsPerTurn; ++taken) {
            auto command = record_->commands.try_pop();
            if (!command) break;
            std::visit([this](const auto& c) { apply(c); }, *command);
        }
        // Read after the commands, so a PunchCommand taken above sends its first punch in this
        // same turn.
        const auto now = record_->clock->monotonic_now();
        punch_if_due(now);
        if (stun_ && now > stun_->deadline) {
            // Complete with no reflexive address is how a request that got no answer is reported.
            update_output(record_->output, [](FrameOutput& output) { output.stats.stun_complete = true; });
            stun_.reset();
        }
        // A frame is judged late only once what already waits in the socket has been read: a
        // thread kept off the processor would otherwise give up frames that arrived in time.
        if (assembler_.has_late_frame(now) && !socket_.has_queued_datagram()) assembler_.expire(now);
        update_output(record_->output, [now](FrameOutput& output) { output.recover_if_stale(now); });

        const auto received = socket_.receive(buffer_);
        if (!received) {
            update_output(record_->output,
                          [](FrameOutput& output) { output.stats.error = std::string(kReceiveFailedError); });
            return false;
        }
        // Nothing came within the time-out or the wait was interrupted. The loop goes on, so the
        // timed work above also runs while the network is silent.
        if (!*received) return true;
        // A stop set during the wait discards the datagram just read.
        if (record_->stop.load()) return false;
        const auto datagram = std::span<const std::uint8_t>(buffer_).first((*received)->length);
        if (!take_stun_answer(datagram, **received)) take_media(datagram, **received);
        return true;
    }

    void apply(const PunchCommand&) {
        media_enabled_ = true;
        // The earliest possible time is already past, so the first punch is due at once. A command
        // that comes while punches are still going out restarts the count at three.
        next_punch_ = std::chrono::steady_clock::time_point::min();
        punches_left_ = kPunchesPerCommand;
    }

    void apply(const StunCommand& command) {
        // The request id is published together with the cleared result, so a reader can tell which
        // request the status belongs to.
        update_output(record_->output, [&](FrameOutput& output) {
            output.stats.stun_complete = false;
            output.stats.stun_request_id = command.request_id;
            output.stats.reflexive_address.reset();
        });
        // Dropped before the send can fail. Otherwise an answer to the previous request could
        // still be accepted and published under the new request id.
        stun_.reset();
        const auto id = stun::new_transaction_id();
        // Without an id or a complete send there is nothing to wait for, so the request completes
        // at once with no address.
        if (!id || !socket_.send_to(stun::binding_request(*id), command.host, command.port)) {
            update_output(record_->output, [](FrameOutput& output) { output.stats.stun_complete = true; });
            return;
        }
        stun_ = StunTransaction{.id = *id,
                                .server = command.host,
                                .port = command.port,
                                .deadline = record_->clock->monotonic_now() + kStunTimeout};
    }

    void apply(const RecoverCommand&) {
        // Shards gathered so far are discarded before the output side begins its recovery.
        assembler_.drop_all();
        update_output(record_->output, [](FrameOutput& output) {
            output.forget_recovery_request();
            output.recover();
        });
    }

    void punch_if_due(std::chrono::steady_clock::time_point now) {
        if (!next_punch_ || now < *next_punch_) return;
        // The punch is a single zero byte, or five bytes when there is a nonzero session id: the
        // zero and then the id, low byte first. An id of 0x01020304 is sent as 00 04 03 02 01.
        std::array<std::uint8_t, 5> punch{};
        std::size_t length = 1;
        if (config_.session_id && *config_.session_id != 0) {
            for (int i = 0; i < 4; ++i) punch[1 + i] = static_cast<std::uint8_t>(*config_.session_id >> (8 * i));
            length = punch.size();
        }
        // The result is not looked at: a failed send still uses up one of the punches.
        socket_.send_to(std::span(punch).first(length), config_.host_ip, config_.host_port);
        // The count goes 3, 2, 1 over the first two sends. The third send finds 1 and clears the
        // schedule, so three punches go out in all.
        if (punches_left_ >= 2) {
            next_punch_ = now + kPunchInterval;
            --punches_left_;
        } else {
            next_punch_.reset();
            punches_left_ = 0;
        }
    }

    bool take_stun_answer(std::span<const std::uint8_t> datagram, const ReceiverSocket::Datagram& from) {
        if (!stun_ || from.source != stun_->server || from.source_port != stun_->port) return false;
        const auto mapped = stun_answer_ipv4(datagram, stun_->id);
        // A datagram from the server that is not the awaited answer is passed on to the media
        // path, and the transaction stays open until its deadline.
        if (!mapped) return false;
        update_output(record_->output, [&](FrameOutput& output) {
            output.stats.reflexive_address = format_ipv4_socket_address(mapped->first, mapped->second);
            output.stats.stun_complete = true;
        });
        stun_.reset();
        return true;
    }

    void take_media(std::span<const std::uint8_t> datagram, const ReceiverSocket::Datagram& from) {
        if (!media_enabled_ || from.source != config_.host_ip || from.source_port != config_.host_port) return;
        // Counted before the checks below, so datagrams they refuse are included.
        update_output(record_->output, [](FrameOutput& output) { ++output.stats.datagrams_seen; });
        if (datagram.size() < kMinVideoDatagram || datagram.size() > kMaxUdpPayload) return;
        // The header is read ahead of decryption so that a datagram bound to be refused costs no
        // cipher work.
        const auto header = service::VideoPacketHeader::decode(datagram.first<service::kVideoHeaderSize>());
        if (header.packet_count == 0 || header.packet_count > config_.max_packets_per_frame) return;
        const bool multi_block = (header.flags & service::video_flags::kMultiBlock) != 0;
        // In a multi-block frame the top seven bits of the field are compared, otherwise the whole
        // field. A multi-block field of 0x0405 gives 2, which passes when packet_count is 3 or
        // more.
        const std::uint16_t block_or_shard = multi_block ? header.shard_field >> 9 : header.shard_field;
        if (block_or_shard >= header.packet_count || !assembler_.admits(header.frame_index)) return;
        auto opened = service::open_video_datagram(cipher_, config_.iv.span(), datagram);
        // A datagram that does not open is counted and dropped; the thread carries on.
        if (!opened) {
            update_output(record_->output, [](FrameOutput& output) { ++output.stats.decrypt_failures; });
            return;
        }
        assembler_.take_shard(opened->header, std::move(opened->payload));
    }

    ReceiverSocket socket_;
    // Held by reference, so the configuration must outlive the worker.
    const ReceiverConfig& config_;
    // Must stay declared before assembler_, which is built from the record's output, stop flag and
    // clock; members are initialised in declaration order.
    std::shared_ptr<ReceiverRecord> record_;
    service::AesGcm cipher_;
    FrameAssembler assembler_;
    bool media_enabled_ = false;
    std::optional<std::chrono::steady_clock::time_point> next_punch_;
    int punches_left_ = 0;
    std::optional<StunTransaction> stun_;
    // Reused by each receive, so a datagram span is valid only until the next one.
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

void run_receiver_worker(ReceiverSocket socket, service::AesGcm cipher, const ReceiverConfig& config,
                         std::shared_ptr<ReceiverRecord> record) noexcept {
    try {
        // The worker is a temporary, destroyed at the end of this statement or while an exception
        // unwinds. Its socket is therefore closed before the record is marked stopped below.
        ReceiverWorker(std::move(socket), std::move(cipher), config, record).run();
    } catch (const std::exception& failure) {
        service::log::error("lumaris_native::gamestream_video_receiver", "video receiver thread failed: {}",
                            failure.what());
    } catch (...) {
        service::log::error("lumaris_native::gamestream_video_receiver", "video receiver thread failed");
    }
    // The socket is closed and the frames in assembly are gone; leave the record as a stopped
    // receiver's. A lock broken by the failure above is left alone.
    record->stop.store(true);
    update_output(record->output, [](FrameOutput& output) { output.close(); });
    record->commands.close();
}

}  // namespace lumaris::native
