// What a host that breaks the file protocol costs the viewer, with the file browser open
// (offscreen): the real file browser screen and its controller over the viewer's file transfer,
// against a script that plays the host's end of a "file-bulk" data channel between two peers of one
// process on loopback. The host's sending is paced by its own send buffer only.
//
// BM_ListingOfOverlongNames: the host answers a listing with "listing_mib" of text, one entry of a
// 60,000-character name per part, and keeps sending whatever the viewer makes of it. Counters:
// "peak_rss_growth_mib", how far the resident memory rose above where it stood before the listing;
// "kept_rss_growth_mib", what of it stayed once a small folder's listing replaced it and a second
// passed; "entries_shown", the entries of the listing that reached the browser; "longest_stall_ms",
// the longest time a 5-ms timer of the loop fired late meanwhile (the goal is 50 ms at most). The
// label is the error the browser showed, if any.
//
// BM_DownloadPastTheWindow: the host starts a download of 1 GiB and sends it without waiting for
// the viewer's acknowledgements, while the viewer's disk takes nothing (the threads that write the
// download are held, and with them those Qt draws with: the browser is hidden), until the viewer
// tells it to stop or "overrun_mib" has gone (then it ends the download itself with an error).
// Counters: "sent_mib", what the host sent; "peak_rss_growth_mib" and "longest_stall_ms" as above.
// The label is the error the download ended with.

#include "file_browser_session.hpp"
#include "held_thread_pool.hpp"
#include "main_loop_stall_meter.hpp"
#include "peak_resident_memory.hpp"
#include "smoke_run.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>

#include "session/file_chunk_frame.hpp"

namespace lumaris::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;
const std::size_t kListingBytes = (smokeRun() ? 4 : 300) * kMiB;
const std::size_t kOverrunBytes = (smokeRun() ? 8 : 256) * kMiB;
// The host keeps no more than this in its send buffer, and sends at most a few messages per turn
// of the loop, so that its own work stays out of what the loop is measured for.
constexpr std::uint64_t kHostBuffer = 4 * kMiB;
constexpr int kMessagesPerTurn = 8;
constexpr auto kLimit = std::chrono::milliseconds(300s);

// Made by main(), which owns it beside the application.
webrtc::PeerConnectionFactory* peerFactory = nullptr;

// The host's side: answers the same-LAN question with a refusal and the listing of "/small" with
// three entries, and keeps what the viewer asked for last.
class ScriptedHost {
public:
    explicit ScriptedHost(webrtc::DataChannel& channel) : channel_(channel) {
        QObject::connect(&channel_, &webrtc::DataChannel::messageReceived, &context_,
                         [this](const webrtc::DataChannelMessage& message) {
                             if (!message.isBinary()) take(nlohmann::json::parse(message.text()));
                         });
    }

    std::string listed;
    std::string listRequestId;
    std::string transferId;
    bool cancelled = false;

    void send(const nlohmann::ordered_json& message) { channel_.send(std::string_view(message.dump())); }
    // Sends what `next` makes while the send buffer has room, a few messages per call; false once
    // `next` has nothing more.
    bool pump(const std::function<std::optional<std::string>()>& next, bool binary = false) {
        for (int n = 0; n < kMessagesPerTurn && channel_.bufferedAmount() < kHostBuffer; ++n) {
            const auto message = next();
            if (!message) return false;
            if (binary) {
                channel_.send(std::span(reinterpret_cast<const std::byte*>(message->data()), message->size()));
            } else {
                channel_.send(std::string_view(*message));
            }
        }
        return true;
    }

private:
    void take(const nlohmann::json& request) {
        const std::string type = request.value("type", "");
        if (type == "tcp_transfer_info") {
            send({{"type", "tcp_transfer_info"}, {"error", "no same-LAN path here"}});
        } else if (type == "list_directory") {
            listed = request.value("path", "");
            listRequestId = request.value("request_id", "");
            if (listed == "/small") {
                nlohmann::ordered_json entries = nlohmann::ordered_json::array();
                for (const char* name : {"a.txt", "b.txt", "c.txt"})
                    entries.push_back(
                        {{"name", name}, {"path", std::string("/small/") + name}, {"is_directory", false}});
                send({{"type", "list_response"},
                      {"request_id", listRequestId},
                      {"path", "/small"},
                      {"entries", entries}});
            }
        } else if (type == "download_request") {
            transferId = request.value("transfer_id", "");
        } else if (type == "cancel_transfer") {
            cancelled = true;
        }
    }

    webrtc::DataChannel& channel_;
    QObject context_;
};

void BM_ListingOfOverlongNames(benchmark::State& state) {
    FileBrowserSession session(*peerFactory);
    if (!session.connect(false)) {
        state.SkipWithError("the file channel did not open");
        return;
    }
    ScriptedHost host(session.hostChannel());
    MainLoopStallMeter meter;
    double peakMiB = 0;
    double keptMiB = 0;
    std::chrono::milliseconds longest{};
    qsizetype shown = 0;
    QString error;
    for (auto _ : state) {
        if (!session.list("/small", 30s)) {
            state.SkipWithError("the small folder was not listed");
            return;
        }
        webrtc::testing::waitUntil([] { return false; }, 500ms);
        resetPeakResidentMemory();
        const double before = residentMiB().value_or(0);
        meter.start();
        const std::string name(60'000, 'n');
        std::size_t sent = 0;
        int part = 0;
        const auto next = [&]() -> std::optional<std::string> {
            if (sent >= kListingBytes) return std::nullopt;
            nlohmann::ordered_json message{{"type", "list_response"},
                                           {"request_id", host.listRequestId},
                                           {"path", "/big"},
                                           {"entries",
                                            {{{"name", name + std::to_string(part)},
                                              {"path", "/big/n" + std::to_string(part)},
                                              {"is_directory", false}}}}};
            message["more"] = sent + 2 * name.size() < kListingBytes;
            ++part;
            std::string text = message.dump();
            sent += text.size();
            return text;
        };
        bool sending = true;
        const auto start = std::chrono::steady_clock::now();
        session.list("/big", kLimit, [&] {
            if (sending && host.listed == "/big") sending = host.pump(next);
        });
        // Whatever the host still sends of it reaches the viewer.
        webrtc::testing::waitUntil([&] { return !(sending = sending && host.pump(next)); }, kLimit);
        webrtc::testing::waitUntil([&] { return session.hostChannel().bufferedAmount() == 0; }, kLimit);
        webrtc::testing::waitUntil([] { return false; }, 200ms);
        const auto end = std::chrono::steady_clock::now();
        meter.stop();
        longest = std::max(longest, meter.longestStall());
        peakMiB = std::max(peakMiB, residentMiB("VmHWM").value_or(0) - before);
        shown = session.viewer().state().currentDirectory.size();
        error = session.viewer().state().error.value_or(QString());
        if (!session.list("/small", 30s)) {
            state.SkipWithError("the small folder was not listed after the large one");
            return;
        }
        webrtc::testing::waitUntil([] { return false; }, 1s);
        keptMiB = std::max(keptMiB, residentMiB().value_or(0) - before);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["listing_mib"] = static_cast<double>(kListingBytes) / kMiB;
    state.counters["peak_rss_growth_mib"] = peakMiB;
    state.counters["kept_rss_growth_mib"] = keptMiB;
    state.counters["entries_shown"] = static_cast<double>(shown);
    state.counters["longest_stall_ms"] = static_cast<double>(longest.count());
    state.SetLabel(error.toStdString());
}
BENCHMARK(BM_ListingOfOverlongNames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DownloadPastTheWindow(benchmark::State& state) {
    FileBrowserSession session(*peerFactory);
    if (!session.connect(false)) {
        state.SkipWithError("the file channel did not open");
        return;
    }
    ScriptedHost host(session.hostChannel());
    // Qt draws with the threads the disk is held by: the browser stays hidden.
    session.screen().hide();
    MainLoopStallMeter meter;
    double peakMiB = 0;
    double sentMiB = 0;
    std::chrono::milliseconds longest{};
    QString outcome;
    for (auto _ : state) {
        host.transferId.clear();
        host.cancelled = false;
        std::optional<app::testing::HeldThreadPool> disk;
        std::size_t sent = 0;
        std::uint32_t index = 0;
        std::string frame(app::kChunkFrameHeaderSize + app::kChunkPayloadLimit, 'x');
        const auto next = [&]() -> std::optional<std::string> {
            if (host.cancelled || sent >= kOverrunBytes) return std::nullopt;
            std::memcpy(frame.data(), host.transferId.data(), 36);
            for (int n = 0; n < 4; ++n) frame[36 + n] = static_cast<char>(index >> (8 * (3 - n)));
            ++index;
            sent += app::kChunkPayloadLimit;
            return frame;
        };
        resetPeakResidentMemory();
        const double before = residentMiB().value_or(0);
        meter.start();
        const auto start = std::chrono::steady_clock::now();
        bool sending = true;
        session.download("/remote/big.bin", kLimit, [&] {
            if (host.transferId.empty()) return;
            if (!disk) {
                // The partial file is open once the request came.
                disk.emplace();
                host.send({{"type", "transfer_start"}, {"transfer_id", host.transferId}, {"total_size", 1ull << 30}});
            }
            if (!sending) return;
            sending = host.pump(next, true);
            if (sending) return;
            // A host that was not stopped ends the download itself, and the disk takes what waits.
            if (!host.cancelled)
                host.send({{"type", "transfer_error"}, {"transfer_id", host.transferId}, {"error", "sent"}});
            disk->release();
        });
        const auto end = std::chrono::steady_clock::now();
        meter.stop();
        longest = std::max(longest, meter.longestStall());
        peakMiB = std::max(peakMiB, residentMiB("VmHWM").value_or(0) - before);
        sentMiB = static_cast<double>(sent) / kMiB;
        const auto transfers = session.viewer().state().activeTransfers;
        outcome = transfers.isEmpty() ? QStringLiteral("no transfer")
                                      : transfers.back().errorMessage.value_or(QStringLiteral("no error"));
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["overrun_mib"] = static_cast<double>(kOverrunBytes) / kMiB;
    state.counters["sent_mib"] = sentMiB;
    state.counters["peak_rss_growth_mib"] = peakMiB;
    state.counters["longest_stall_ms"] = static_cast<double>(longest.count());
    state.SetLabel(outcome.toStdString());
}
BENCHMARK(BM_DownloadPastTheWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumaris::bench

int main(int argc, char** argv) {
    return lumaris::bench::runOffscreenBenchmarks(argc, argv, lumaris::bench::peerFactory);
}
