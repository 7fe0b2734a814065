#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

// What the native library's capture-service client says and understands. Messages are framed as
// u32 little-endian N | N bytes of JSON; a Frame message is followed by `data_len` pixel bytes.
// A kind without fields is its bare name as a JSON string, one with fields {"<Kind>": {fields}}.
namespace lumaris::native::service_protocol {

inline constexpr std::uint16_t kPort = 27183;
inline constexpr std::uint32_t kMaxBodyLength = 262'144;
inline constexpr std::uint32_t kMaxFrameDataLength = 67'108'864;

struct StartCapture {
    std::uint32_t fps = 0;
};
struct StopCapture {};
using Command = std::variant<StartCapture, StopCapture>;

struct CaptureStarted {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct CaptureStopped {};
struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint64_t timestamp_us = 0;
    std::uint32_t data_len = 0;
};
struct NoFrame {};
struct Error {
    std::string message;
};
struct Pong {};
struct Status {
    bool capturing = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
using Response = std::variant<CaptureStarted, CaptureStopped, Frame, NoFrame, Error, Pong, Status>;

// Compact JSON: {"StartCapture":{"fps":N}} or "StopCapture".
std::string encode(const Command& command);
// A kind not listed, a missing field or a value of the wrong type or range is an error text;
// keys a kind does not define are ignored.
std::expected<Response, std::string> decode(std::string_view body);

}  // namespace lumaris::native::service_protocol
