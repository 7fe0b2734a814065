#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The file channel's binary chunks, in both directions:
//   offset 0, 36 bytes: transfer id, ASCII
//   offset 36, 4 bytes: chunk index from 0; big-endian from the host, little-endian with bit 31
//                       set from the viewer (the host clears it)
//   offset 40, 1 to 61,440 bytes: file bytes
// Control messages are JSON objects sent as text, `type` first.
namespace lumaris::app {

inline constexpr std::size_t kFileChunkHeaderSize = 40;
inline constexpr std::size_t kFileChunkPayloadLimit = 61'440;
inline constexpr std::int64_t kFileTransferSizeLimit = std::int64_t{1} << 44;
inline constexpr std::size_t kMaxActiveDownloads = 4;
inline constexpr std::size_t kMaxActiveUploads = 4;

// A viewer-chosen transfer id: a UUID in 8-4-4-4-12 hexadecimal digits, either case.
bool isSafeTransferId(std::string_view id);
// A viewer's transfer id as a record shows it: cut to a transfer id's length, "..." marking the cut.
std::string loggedTransferId(std::string_view id);
// A single name: not empty, not "." or "..", without "/", "\" or NUL.
bool isSafeFileName(std::string_view name);
bool localHostIsAbsolutePath(std::string_view path);

std::vector<std::byte> downloadChunk(std::string_view transferId, std::uint32_t index,
                                     std::span<const std::byte> payload);

struct UploadChunk {
    std::string transferId;
    std::uint32_t index;
    std::span<const std::byte> payload;
};

// Nothing for a message shorter than the header.
std::optional<UploadChunk> parseUploadChunk(std::span<const std::byte> message);

// A field of a control message with another JSON type than the one it must have.
struct WrongFieldType {};

template <typename T>
using FileMessageField = std::expected<std::optional<T>, WrongFieldType>;

// Fields of a control message; absent or null gives nothing. Integers above the 64-bit range
// read as the largest one.
FileMessageField<std::string> textField(const nlohmann::json& message, const char* key);
FileMessageField<std::int64_t> integerField(const nlohmann::json& message, const char* key);
FileMessageField<bool> flagField(const nlohmann::json& message, const char* key);

// The text, or JSON null when there is none.
nlohmann::ordered_json textOrNull(const std::optional<std::string>& text);

// Local time in ISO-8601 extended form without a zone: milliseconds, or microseconds when the
// part below the millisecond is not zero.
std::string fileModifiedTime(const std::timespec& time);

// The compact text of a control message; bytes of names that are not UTF-8 are replaced.
std::string fileMessageText(const nlohmann::ordered_json& message);

// HOME when set and not empty, else `fallback` (the process's current directory).
std::string localHostDefaultBrowsePath(const std::optional<std::string>& home, const std::string& fallback);
// HOME + "/Desktop" when HOME is set and not empty, else `fallback`.
std::string localHostDesktopPath(const std::optional<std::string>& home, const std::string& fallback);

}  // namespace lumaris::app
