#pragma once

#include <QString>

#include <array>
#include <optional>

#include "gamestream/gs_video_codec.hpp"

namespace lumaris::app {

enum class GsSessionStatus { Disconnected, Connecting, Launching, Streaming, Error };

// The statistics tick's five counters; all 0 until a tick fills them.
struct GsSessionStats {
    std::array<qint64, 5> counters{};

    bool operator==(const GsSessionStats&) const = default;
};

struct GsSessionStateChange;

// The GameStream session as the user interface sees it; replaced as a whole.
struct GsSessionState {
    GsSessionStatus status = GsSessionStatus::Disconnected;
    GsSessionStats stats;
    // The failure that ended the last start.
    std::optional<QString> errorMessage;
    std::optional<QString> serverName;
    int width = 1920;
    int height = 1080;
    GsVideoCodecSet decodableVideoCodecs;
    std::optional<GsVideoCodec> videoCodec;
    QString encoderName;
    bool cursorEmbeddedInVideo = false;

    // The fields `change` gives replace these; the error message is always replaced, so an update
    // that does not name it clears it; `clearVideoCodec` empties the codec whatever else is given.
    GsSessionState copyWith(const GsSessionStateChange& change) const;

    bool operator==(const GsSessionState&) const = default;
};

struct GsSessionStateChange {
    std::optional<GsSessionStatus> status;
    std::optional<GsSessionStats> stats;
    std::optional<QString> errorMessage;
    std::optional<QString> serverName;
    std::optional<int> width;
    std::optional<int> height;
    std::optional<GsVideoCodecSet> decodableVideoCodecs;
    std::optional<GsVideoCodec> videoCodec;
    std::optional<QString> encoderName;
    std::optional<bool> cursorEmbeddedInVideo;
    bool clearVideoCodec = false;
};

}  // namespace lumaris::app
