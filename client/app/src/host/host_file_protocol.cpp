/*
 * Turns what travels on the file channel into values the host can use, and back. Some functions
 * test the form of ids, names and paths a viewer sends, others pack and unpack binary chunks
 * around a 40-byte header, and the rest read optional JSON fields or write JSON and times as text.
 * Nothing here keeps state, so the functions may be called in any order. The field readers tell an
 * absent field from one of the wrong type and leave the reaction to the caller.
 */
#include "host/host_file_protocol.hpp"

#include <array>
#include <cstdio>
#include <limits>

namespace lumaris::app {

namespace {

bool isUuidDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isSafeTransferId(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 8+1+4 = 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !isUuidDigit(id[i])) return false;
    }
    return true;
}

std::string loggedTransferId(std::string_view id) {
    constexpr std::size_t kTransferIdLength = 36;
    if (id.size() <= kTransferIdLength) return std::string(id);
    return std::string(id.substr(0, kTransferIdLength)) + "...";
}

bool isSafeFileName(std::string_view name) {
    // The length 3 is spelled out because a view made from the bare literal would end at its NUL
    // and not search for it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A NUL is refused because a system call would take the path as ending there, and so open another
// path than the one checked.
bool localHostIsAbsolutePath(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

std::vector<std::byte> downloadChunk(std::string_view transferId, std::uint32_t index,
                                     std::span<const std::byte> payload) {
    std::vector<std::byte> chunk;
    chunk.reserve(kFileChunkHeaderSize + payload.size());
    for (const char c : transferId) chunk.push_back(static_cast<std::byte>(c));
    // Cuts or zero-fills the id to 36 bytes, so the index starts at offset 36 whatever was passed.
    chunk.resize(36);
    // Highest byte first: index 258 is written as 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::byte>(index >> shift));
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    return chunk;
}

std::optional<UploadChunk> parseUploadChunk(std::span<const std::byte> message) {
    if (message.size() < kFileChunkHeaderSize) return std::nullopt;
    UploadChunk chunk;
    chunk.transferId.reserve(36);
    for (const std::byte b : message.first(36)) chunk.transferId.push_back(static_cast<char>(b));
    std::uint32_t index = 0;
    // Reads from offset 39 down to 36, so the first byte ends up lowest: 05 00 00 80 gives
    // 0x80000005, and the mask below leaves index 5.
    for (int i = 3; i >= 0; --i) index = (index << 8) | std::to_integer<std::uint32_t>(message[36 + i]);
    chunk.index = index & 0x7fff'ffffu;
    // A view into `message`, not a copy: it must not be used after the message's bytes are gone. A
    // 40-byte message gives an empty payload.
    chunk.payload = message.subspan(kFileChunkHeaderSize);
    return chunk;
}

FileMessageField<std::string> textField(const nlohmann::json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(WrongFieldType{});
    return it->get<std::string>();
}

FileMessageField<std::int64_t> integerField(const nlohmann::json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end() || it->is_null()) return std::nullopt;
    // Must come before the general integer test, which is also true for unsigned numbers: a value
    // above the signed range would then turn negative instead of being capped.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
        return value > static_cast<std::uint64_t>(kLargest) ? kLargest : static_cast<std::int64_t>(value);
    }
    if (!it->is_number_integer()) return std::unexpected(WrongFieldType{});
    return it->get<std::int64_t>();
}

FileMessageField<bool> flagField(const nlohmann::json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) return std::unexpected(WrongFieldType{});
    return it->get<bool>();
}

nlohmann::ordered_json textOrNull(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string fileModifiedTime(const std::timespec& time) {
    std::tm local{};
    localtime_r(&time.tv_sec, &local);
    // Nanoseconds are cut, not rounded: 120,000,999 becomes 120,000 and prints as ".120", while
    // 120,456,999 becomes 120,456 and prints as ".120456".
    const long micros = time.tv_nsec / 1000;
    std::array<char, 64> text{};
    const int length =
        micros % 1000 == 0
            ? std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros / 1000)
            : std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string fileMessageText(const nlohmann::ordered_json& message) {
    // The default error handler throws on text that is not UTF-8, and a file name may hold such
    // bytes.
    return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string localHostDefaultBrowsePath(const std::optional<std::string>& home, const std::string& fallback) {
    return home && !home->empty() ? *home : fallback;
}

std::string localHostDesktopPath(const std::optional<std::string>& home, const std::string& fallback) {
    return home && !home->empty() ? *home + "/Desktop" : fallback;
}

}  // namespace lumaris::app
