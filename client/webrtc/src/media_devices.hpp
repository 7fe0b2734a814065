#pragma once

#include "media_stream.hpp"

#include <QFuture>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumaris::webrtc {

using ConstraintValue = std::variant<bool, std::int64_t, double, std::string>;

// A display-media request: {"audio": ..., "video": {"mandatory": {...}, "deviceId": {"exact": ...}}}.
struct DisplayMediaConstraints {
    bool audio = false;
    std::map<std::string, ConstraintValue, std::less<>> mandatory;
    std::optional<std::string> deviceId;
};

struct DesktopSource {
    std::string id;
    std::string name;
    std::string type;  // "screen" or "window"
};

// A refused request, in the shape the method channel answers: a code, a message and the
// platform's own error number when there is one.
struct MediaDevicesError {
    std::string code;
    std::string message;
    std::optional<std::int64_t> nativeCode;
};

using DisplayMediaResult = std::expected<std::shared_ptr<MediaStream>, MediaDevicesError>;
using DesktopSourcesResult = std::expected<std::vector<DesktopSource>, MediaDevicesError>;

// Where the program plugs in its screen capturer. Each method either takes the request
// (and answers it through the future) or declines it with nothing, and the engine's own
// implementation answers instead. Called on the owner's thread.
class DisplayMediaHandler {
public:
    virtual ~DisplayMediaHandler() = default;
    virtual std::optional<QFuture<DisplayMediaResult>> getDisplayMedia(const DisplayMediaConstraints& constraints) = 0;
    virtual std::optional<QFuture<DesktopSourcesResult>> getDesktopSources(const std::vector<std::string>& types) = 0;
};

// Display capture as the application asks for it. The engine has no screen capturer of its
// own: without a handler that takes a request, a display-media request fails and the
// source listing is empty.
class MediaDevices {
public:
    void setDisplayMediaHandler(std::shared_ptr<DisplayMediaHandler> handler) { handler_ = std::move(handler); }

    QFuture<DisplayMediaResult> getDisplayMedia(const DisplayMediaConstraints& constraints);
    QFuture<DesktopSourcesResult> getDesktopSources(const std::vector<std::string>& types);

private:
    std::shared_ptr<DisplayMediaHandler> handler_;
};

}  // namespace lumaris::webrtc
