#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "host/capture_response.hpp"

// The local capture service's protocol. Both directions carry messages framed as
//   u32 little-endian N | N bytes of JSON (UTF-8)
// and a Frame message is followed by `data_len` raw pixel bytes that N does not count. A kind
// without fields is its bare name as a JSON string; a kind with fields is {"<Kind>": {fields}}.
namespace lumaris::app {

inline constexpr quint16 kCaptureServicePort = 27183;
inline constexpr std::uint32_t kMaxCaptureServiceBodyLength = 262'144;
inline constexpr std::uint32_t kMaxCaptureServiceFrameLength = 67'108'864;
inline constexpr std::int64_t kMaxCaptureServiceFrameSide = 16'384;
// One maximal frame, one maximal body and one length field.
inline constexpr std::size_t kMaxCaptureServiceBuffered = 67'371'012;

// One command of the application to the service.
class CaptureServiceCommand {
public:
    static CaptureServiceCommand listViewers() { return named("ListViewers"); }
    static CaptureServiceCommand kickViewer(const QString& viewerId);
    static CaptureServiceCommand stopWebRtc() { return named("StopWebRtc"); }
    static CaptureServiceCommand setWebRtcCodec(const QString& codec);
    static CaptureServiceCommand startAlwaysOn(const QString& signalingUrl, const QString& accessToken,
                                               const QString& refreshToken, const QString& deviceName);
    static CaptureServiceCommand getStoredIdentity() { return named("GetStoredIdentity"); }
    static CaptureServiceCommand getWebRtcStatus() { return named("GetWebRtcStatus"); }

    const std::string& kind() const { return kind_; }
    // 45 s for the commands that start a worker, 5 s for every other.
    std::chrono::milliseconds timeLimit() const;
    // Whether the command hands the user's tokens to the service.
    bool carriesCredentials() const { return kind_ == "StartAlwaysOn"; }
    // The length prefix and the compact JSON body, as one write.
    QByteArray frame() const;

private:
    CaptureServiceCommand(std::string kind, nlohmann::ordered_json json)
        : kind_(std::move(kind)), json_(std::move(json)) {}
    static CaptureServiceCommand named(const char* kind) { return {kind, kind}; }
    static CaptureServiceCommand withFields(const char* kind, nlohmann::ordered_json fields);

    std::string kind_;
    nlohmann::ordered_json json_;
};

// A response decoded, with what it says about the capture state.
struct DecodedCaptureServiceResponse {
    enum class Capturing { Unchanged, Started, Stopped };

    CaptureResponse response;
    Capturing capturing = Capturing::Unchanged;

    // A Frame header: its pixel bytes follow, and it answers no command.
    bool isFrameHeader() const { return response.stride.has_value() && response.height.has_value(); }
};

// Strict UTF-8 JSON into the response record; the error is the reason the body was refused.
std::expected<DecodedCaptureServiceResponse, QString> decodeCaptureServiceResponse(QByteArrayView body);

// Nothing for a frame header that may be skipped; otherwise the text the connection is aborted with.
std::optional<QString> captureServiceFrameRejection(const CaptureResponse& header, bool capturing);

}  // namespace lumaris::app
