#pragma once

#include <QCoroTask>

#include <cstdint>
#include <expected>
#include <vector>

#include "gamestream/gamestream_error.hpp"
#include "gamestream/gamestream_video_telemetry.hpp"
#include "gamestream/gs_video_frame.hpp"

namespace lumaris::app {

// What a decoder offers once initialized: the engine texture it draws into, its size, and what it
// decodes, in the order it names them.
class GameStreamVideoSurface {
public:
    // A negative texture id, a size that is not positive or no codec is an error.
    static std::expected<GameStreamVideoSurface, GameStreamError> create(std::int64_t textureId, std::int64_t width,
                                                                         std::int64_t height,
                                                                         std::vector<GsVideoCodec> supportedCodecs,
                                                                         bool dynamicResolutionSupported,
                                                                         bool nativeReceiverSupported);

    std::int64_t textureId() const { return textureId_; }
    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    const std::vector<GsVideoCodec>& supportedCodecs() const { return supportedCodecs_; }
    bool supports(GsVideoCodec codec) const;
    bool dynamicResolutionSupported() const { return dynamicResolutionSupported_; }
    bool nativeReceiverSupported() const { return nativeReceiverSupported_; }

    bool operator==(const GameStreamVideoSurface&) const = default;

private:
    GameStreamVideoSurface() = default;

    std::int64_t textureId_ = 0;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::vector<GsVideoCodec> supportedCodecs_;
    bool dynamicResolutionSupported_ = false;
    bool nativeReceiverSupported_ = false;
};

// A decoder of encoded GameStream frames, driven by the video adapter. UI loop; several submits
// may be outstanding and finish in any order.
class GameStreamVideoBackend {
public:
    virtual ~GameStreamVideoBackend() = default;

    virtual QCoro::Task<std::expected<GameStreamVideoSurface, GameStreamError>> initialize(int width, int height,
                                                                                           int fps) = 0;
    // `display` false: decode the frame without showing it.
    virtual QCoro::Task<std::expected<GameStreamVideoSubmitResult, GameStreamError>> submit(GsVideoFrame frame,
                                                                                            bool display) = 0;
    virtual std::expected<void, GameStreamError> updateFrameRate(int fps) = 0;
    virtual QCoro::Task<std::expected<void, GameStreamError>> dispose() = 0;
};

}  // namespace lumaris::app
