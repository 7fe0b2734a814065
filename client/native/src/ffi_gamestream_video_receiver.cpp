/*
 * Gives C callers a handle-based interface to the video receivers in the process-wide registry.
 * Start takes a JSON config and yields a handle, which the command, snapshot, frame, stats and
 * stop calls pass back to the registry. Standard exceptions from the registry are caught here and
 * become 0, -1, null or a fallback document. Snapshots and frames belong to the caller, who must
 * return each to its matching free function.
 */
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "gamestream_video_receiver/receiver_documents.hpp"
#include "gamestream_video_receiver/receiver_registry.hpp"
#include "gamestream_video_receiver/receiver_stats.hpp"
#include "lumaris_native.h"

namespace {

using lumaris::native::process_receiver_registry;

constexpr int32_t kFfiGamestreamVideoReceiverFailure = -1;

// The text as a view, or nothing for null or a text longer than `limit` bytes.
std::optional<std::string_view> bounded_text(const char* text, std::size_t limit) {
    if (text == nullptr) return std::nullopt;
    // Scanning ends after limit + 1 bytes, so a text without a terminator is not read any further.
    // With a limit of 10, a text of 10 bytes passes, while a longer one measures 11 and is
    // refused.
    const std::size_t length = strnlen(text, limit + 1);
    if (length > limit) return std::nullopt;
    return std::string_view(text, length);
}

// Allocates with new[], so the result must go to lumaris_gs_video_receiver_string_free and not to
// free().
char* copy_to_c_string(std::string_view text) {
    // A C string ends at its first NUL, so text with one inside would reach the caller cut short;
    // null is returned instead.
    if (text.find('\0') != std::string_view::npos) return nullptr;
    auto* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace

extern "C" int32_t lumaris_gs_video_receiver_abi_version(void) {
    return 1;
}

// Zero is the failure value: a null or overlong config and a standard exception all give it.
extern "C" uint64_t lumaris_gs_video_receiver_start(const char* config_json) {
    try {
        const auto text = bounded_text(config_json, lumaris::native::kMaxConfigDocument);
        return text ? process_receiver_registry().start(*text) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

extern "C" int32_t lumaris_gs_video_receiver_command(uint64_t handle, const char* command_json) {
    try {
        const auto text = bounded_text(command_json, lumaris::native::kMaxCommandDocument);
        if (!text) return kFfiGamestreamVideoReceiverFailure;
        // The registry's own result is passed on as its number; text that fails the length check
        // never gets this far.
        return static_cast<int32_t>(process_receiver_registry().command(handle, *text));
    } catch (const std::exception&) {
        return kFfiGamestreamVideoReceiverFailure;
    }
}

extern "C" char* lumaris_gs_video_receiver_snapshot(uint64_t handle) {
    try {
        return copy_to_c_string(process_receiver_registry().snapshot(handle));
    } catch (const std::exception&) {
        // Copying the fallback document allocates too and can throw again, so it needs its own
        // handler, with null as the last resort.
        try {
            return copy_to_c_string(lumaris::native::kSnapshotFailedDocument);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
}

extern "C" LumarisGsReceivedVideoFrame* lumaris_gs_video_receiver_take_frame(uint64_t handle) {
    try {
        auto frame = process_receiver_registry().take_frame(handle);
        if (!frame) return nullptr;
        // The record only borrows the bytes until the release below. If this allocation throws,
        // frame still owns them and frees them.
        auto* record = new LumarisGsReceivedVideoFrame{.data = frame->bytes.get(),
                                                       .length = frame->length,
                                                       .frame_index = frame->frame_index,
                                                       .timestamp = frame->timestamp,
                                                       .packet_count = frame->packet_count,
                                                       .is_keyframe = frame->keyframe ? uint8_t{1} : uint8_t{0}};
        static_cast<void>(frame->bytes.release());  // now owned by the record
        return record;
    } catch (const std::exception&) {
        return nullptr;
    }
}

extern "C" void lumaris_gs_video_receiver_frame_free(LumarisGsReceivedVideoFrame* frame) {
    if (frame == nullptr) return;
    // The bytes are an array that the record owns, so they go first, while the pointer to them can
    // still be read.
    delete[] frame->data;
    delete frame;
}

extern "C" int32_t lumaris_gs_video_receiver_read_stats(uint64_t handle, LumarisGsReceiverStats* stats) {
    if (stats == nullptr) return kFfiGamestreamVideoReceiverFailure;
    try {
        const auto record = process_receiver_registry().read_stats(handle);
        // On failure the caller's struct is left untouched.
        if (!record) return kFfiGamestreamVideoReceiverFailure;
        *stats = *record;
        return 0;
    } catch (const std::exception&) {
        return kFfiGamestreamVideoReceiverFailure;
    }
}

extern "C" void lumaris_gs_video_receiver_stop(uint64_t handle) {
    // There is no result to report through, so a standard exception ends here unseen.
    try {
        process_receiver_registry().stop(handle);
    } catch (const std::exception&) {
    }
}

extern "C" void lumaris_gs_video_receiver_string_free(char* text) {
    delete[] text;
}
