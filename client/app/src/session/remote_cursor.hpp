#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QPointF>
#include <QSizeF>

#include <optional>

#include "session/cursor_shape.hpp"

namespace lumaris::app {

// The host's cursor as merged from its "cursor" messages. Shape bytes travel only with the
// message that announced the shape. Positions are host display pixels; with the frame geometry
// ("capture-frame-v1") they can be placed inside a frame that holds more than the display.
struct CursorData {
    bool visible = true;
    int shapeType = 1;  // 1 monochrome, 2 colour, 4 masked colour
    int width = 0;
    int height = 0;  // type 1: both masks, twice the cursor's height
    int pitch = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    std::optional<QByteArray> shapeBytes;
    int x = 0;
    int y = 0;
    bool positionKnown = false;
    std::optional<int> positionRevision;
    std::optional<int> sourceWidth;
    std::optional<int> sourceHeight;
    std::optional<int> frameWidth;
    std::optional<int> frameHeight;
    std::optional<int> destinationX;
    std::optional<int> destinationY;
    std::optional<int> destinationWidth;
    std::optional<int> destinationHeight;
    std::optional<int> captureOutput;

    bool hasFrameGeometry() const;
    bool operator==(const CursorData&) const = default;
};

// RGBA, 4 bytes a pixel, rows without padding.
struct DecodedCursorImage {
    QByteArray rgba;
    int width = 0;
    int height = 0;

    bool operator==(const DecodedCursorImage&) const = default;
};

// Where the cursor's position lies in the local view, and the scale from shape to view pixels.
struct RemoteCursorPlacement {
    QPointF position;
    double scaleX = 1.0;
    double scaleY = 1.0;
};

// The previous cursor updated by one message; none when the message is stale (an older position
// revision) or malformed, and the previous cursor then stays.
std::optional<CursorData> mergeRemoteCursorMessage(const std::optional<CursorData>& previous,
                                                   const QJsonObject& message);

// The shape as an image; none without bytes, with too few of them, for an unknown type, or
// beyond the largest shape (kMaxCursorShapeSide).
std::optional<DecodedCursorImage> decodeRemoteCursorImage(const CursorData& cursor);
// The cursor's shape over `bytes`, which must outlive it.
CursorShape cursorShapeOf(const CursorData& cursor, const QByteArray& bytes);

// The cursor's place in a view of `viewSize` showing frames of `frameSize` letter-boxed; none
// without a known position or while a size is unknown.
std::optional<RemoteCursorPlacement> mapRemoteCursorPlacement(const CursorData& cursor, const QSizeF& frameSize,
                                                              const QSizeF& viewSize);

}  // namespace lumaris::app
