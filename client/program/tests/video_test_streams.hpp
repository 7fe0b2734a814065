#pragma once

#include <QColor>
#include <QFile>
#include <QProcess>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

#include "gamestream_video_codec.hpp"

namespace lumaris::program::testing {

// The colour of the solid box over the top-left quarter of the test picture.
inline const QColor kBoxColour(0x20, 0xC0, 0x40);

struct EncodedUnit {
    std::vector<std::uint8_t> bytes;
    bool keyframe = false;
};

// The Annex-B stream cut into access units, each from its delimiter's start code.
inline std::vector<EncodedUnit> splitAccessUnits(const QByteArray& stream, GameStreamVideoCodec codec) {
    const bool hevc = codec == GameStreamVideoCodec::h265;
    const std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
    std::vector<std::size_t> begins;
    std::vector<bool> keyframes;
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
        const int type = hevc ? (bytes[i + 3] >> 1) & 0x3F : bytes[i + 3] & 0x1F;
        if (type == (hevc ? 35 : 9)) {
            begins.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
            keyframes.push_back(false);
        } else if (!begins.empty() && (hevc ? type >= 16 && type <= 21 : type == 5)) {
            keyframes.back() = true;
        }
    }
    std::vector<EncodedUnit> units;
    for (std::size_t k = 0; k < begins.size(); ++k) {
        const auto end = k + 1 < begins.size() ? begins[k + 1] : bytes.size();
        units.push_back(
            {{bytes.begin() + std::ptrdiff_t(begins[k]), bytes.begin() + std::ptrdiff_t(end)}, keyframes[k]});
    }
    return units;
}

// `frames` frames of a moving test picture with the solid box, encoded by the ffmpeg command
// without reordering and with a keyframe every `keyframeInterval` frames; empty when it fails.
inline std::vector<EncodedUnit> makeTestStream(GameStreamVideoCodec codec, int frames, QSize size,
                                               int keyframeInterval) {
    const QTemporaryDir directory;
    const QString output = directory.filePath(QStringLiteral("stream"));
    const bool hevc = codec == GameStreamVideoCodec::h265;
    const QString source = QStringLiteral("testsrc2=size=%1x%2:rate=30,drawbox=x=0:y=0:w=%3:h=%4:color=%5@1:t=fill")
                               .arg(size.width())
                               .arg(size.height())
                               .arg(size.width() / 4)
                               .arg(size.height() / 4)
                               .arg(QStringLiteral("0x%1").arg(kBoxColour.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0')));
    QStringList arguments{"-hide_banner", "-loglevel",
                          "error",        "-y",
                          "-f",           "lavfi",
                          "-i",           source,
                          "-frames:v",    QString::number(frames),
                          "-pix_fmt",     "yuv420p",
                          "-g",           QString::number(keyframeInterval),
                          "-bf",          "0",
                          "-preset",      "ultrafast",
                          "-tune",        "zerolatency"};
    if (hevc) {
        arguments << "-c:v"
                  << "libx265"
                  << "-x265-params"
                  << "aud=1:log-level=error"
                  << "-f"
                  << "hevc";
    } else {
        arguments << "-c:v"
                  << "libx264"
                  << "-x264-params"
                  << "aud=1"
                  << "-f"
                  << "h264";
    }
    arguments << output;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    if (!ffmpeg.waitForFinished(120'000) || ffmpeg.exitCode() != 0) return {};
    QFile file(output);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return splitAccessUnits(file.readAll(), codec);
}

// Twelve H.264 frames at 320 x 240 with keyframes at 0 and 6, and three at 160 x 128 (other
// parameter sets) with a keyframe at 0; made once per test program.
struct H264TestStreams {
    std::vector<EncodedUnit> large = makeTestStream(GameStreamVideoCodec::h264, 12, {320, 240}, 6);
    std::vector<EncodedUnit> small = makeTestStream(GameStreamVideoCodec::h264, 3, {160, 128}, 3);

    // Whether the ffmpeg command made both as described.
    bool complete() const {
        return large.size() == 12 && small.size() == 3 && large[0].keyframe && large[6].keyframe &&
               !large[1].keyframe && small[0].keyframe;
    }
};

inline const H264TestStreams& h264TestStreams() {
    static const H264TestStreams made;
    return made;
}

}  // namespace lumaris::program::testing
