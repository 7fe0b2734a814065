/*
 * Keeps the state of the host's cursor and places it in the view. A message is merged over the
 * previous CursorData into a new value, or refused with the previous one left as it was; position
 * and shape update independently, and frame geometry goes with the position. Shape bytes can then
 * be decoded to RGBA, while the placement takes the position from the captured source through the
 * video frame to the view.
 */
#include "session/remote_cursor.hpp"

#include <QJsonValue>

#include <cmath>
#include <limits>

#include "core/remote_view_transform.hpp"

namespace lumaris::app {
namespace {

constexpr auto kCaptureFrameSpace = u"capture-frame-v1";

// A number whose integer part no int holds counts as absent, as a key of another type does.
std::optional<int> truncatedInt(double number) {
    // NaN has to go first: it would pass both range tests below, and casting it to int is
    // undefined.
    if (!std::isfinite(number)) return std::nullopt;
    const double truncated = std::trunc(number);
    if (truncated < std::numeric_limits<int>::min() || truncated > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(truncated);
}

std::optional<int> integerAt(const QJsonObject& message, QStringView key) {
    const QJsonValue value = message.value(key);
    return value.isDouble() ? truncatedInt(value.toDouble()) : std::nullopt;
}

// Unlike integerAt, refuses a fraction instead of cutting it off: 12.0 gives 12, 12.5 gives none.
std::optional<int> wholeIntegerAt(const QJsonObject& message, QStringView key) {
    const QJsonValue value = message.value(key);
    if (!value.isDouble() || value.toDouble() != std::trunc(value.toDouble())) return std::nullopt;
    return truncatedInt(value.toDouble());
}

bool positive(const std::optional<int>& value) {
    return value && *value > 0;
}

struct FrameGeometry {
    std::optional<int> sourceWidth, sourceHeight, frameWidth, frameHeight, destinationX, destinationY, destinationWidth,
        destinationHeight, captureOutput;
};

std::optional<FrameGeometry> frameGeometryOf(const QJsonObject& message) {
    FrameGeometry geometry{.sourceWidth = integerAt(message, u"sourceWidth"),
                           .sourceHeight = integerAt(message, u"sourceHeight"),
                           .frameWidth = integerAt(message, u"frameWidth"),
                           .frameHeight = integerAt(message, u"frameHeight"),
                           .destinationX = wholeIntegerAt(message, u"destinationX"),
                           .destinationY = wholeIntegerAt(message, u"destinationY"),
                           .destinationWidth = integerAt(message, u"destinationWidth"),
                           .destinationHeight = integerAt(message, u"destinationHeight"),
                           .captureOutput = integerAt(message, u"captureOutput")};
    // All or nothing: one missing or non-positive size rejects the whole geometry. The destination
    // offsets may be negative, but have to be whole numbers.
    const bool valid =
        message.value(u"coordinateSpace").toString() == kCaptureFrameSpace && positive(geometry.sourceWidth) &&
        positive(geometry.sourceHeight) && positive(geometry.frameWidth) && positive(geometry.frameHeight) &&
        positive(geometry.destinationWidth) && positive(geometry.destinationHeight) && geometry.destinationX &&
        geometry.destinationY && geometry.captureOutput && *geometry.captureOutput >= 0;
    return valid ? std::optional(geometry) : std::nullopt;
}

void applyGeometry(CursorData& cursor, const FrameGeometry& geometry) {
    cursor.sourceWidth = geometry.sourceWidth;
    cursor.sourceHeight = geometry.sourceHeight;
    cursor.frameWidth = geometry.frameWidth;
    cursor.frameHeight = geometry.frameHeight;
    cursor.destinationX = geometry.destinationX;
    cursor.destinationY = geometry.destinationY;
    cursor.destinationWidth = geometry.destinationWidth;
    cursor.destinationHeight = geometry.destinationHeight;
    cursor.captureOutput = geometry.captureOutput;
}

}  // namespace

// A true answer is what lets mapRemoteCursorPlacement dereference these fields and divide by the
// source sizes. captureOutput is left out, as the placement does not use it.
bool CursorData::hasFrameGeometry() const {
    return positionKnown && positive(sourceWidth) && positive(sourceHeight) && positive(frameWidth) &&
           positive(frameHeight) && positive(destinationWidth) && positive(destinationHeight) && destinationX &&
           destinationY;
}

std::optional<CursorData> mergeRemoteCursorMessage(const std::optional<CursorData>& previous,
                                                   const QJsonObject& message) {
    std::optional<int> revision = integerAt(message, u"positionRevision");
    if (revision && *revision < 0) revision.reset();
    // Once a revision is held, a message with an older one or none is refused whole, its shape
    // included. With 7 held, 6 is dropped but another 7 passes, so a new shape can come with an
    // unchanged position.
    if (previous && previous->positionRevision && (!revision || *revision < *previous->positionRevision)) {
        return std::nullopt;
    }
    const std::optional<int> x = integerAt(message, u"x");
    const std::optional<int> y = integerAt(message, u"y");
    // The coordinates count only as a pair; an x alone leaves the former position standing.
    const bool hasPosition = x && y;
    // A revision speaks for a position, so it may not come without one. Messages with only a shape
    // or visibility pass while no revision is held.
    if (revision && !hasPosition) return std::nullopt;

    CursorData cursor;
    if (previous) cursor = *previous;
    cursor.x = hasPosition ? *x : (previous ? previous->x : 0);
    cursor.y = hasPosition ? *y : (previous ? previous->y : 0);
    cursor.positionKnown = hasPosition || (previous && previous->positionKnown);
    cursor.positionRevision = hasPosition ? revision : (previous ? previous->positionRevision : std::nullopt);
    // Geometry belongs to the position it came with. A position without valid geometry clears the
    // old one, which would otherwise scale the new point by stale sizes.
    if (hasPosition) applyGeometry(cursor, frameGeometryOf(message).value_or(FrameGeometry{}));

    const QJsonValue shapeChanged = message.value(u"shapeChanged");
    // Bytes stay only in the state made from the message that brought them, so a mere move gives
    // decodeRemoteCursorImage nothing to decode. The sizes and hotspot do carry over.
    cursor.shapeBytes.reset();
    if (shapeChanged.isBool() && shapeChanged.toBool()) {
        cursor.shapeType = integerAt(message, u"shapeType").value_or(1);
        cursor.width = integerAt(message, u"width").value_or(0);
        cursor.height = integerAt(message, u"height").value_or(0);
        cursor.pitch = integerAt(message, u"pitch").value_or(0);
        cursor.hotspotX = integerAt(message, u"hotspotX").value_or(0);
        cursor.hotspotY = integerAt(message, u"hotspotY").value_or(0);
        const QJsonValue data = message.value(u"shapeData");
        if (data.isString() && !data.toString().isEmpty()) {
            const auto decoded =
                QByteArray::fromBase64Encoding(data.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            // Broken base64 refuses the whole message, its position too, whereas missing or empty
            // data just leaves shapeBytes unset.
            if (!decoded) return std::nullopt;
            cursor.shapeBytes = *decoded;
        }
    } else if (!previous) {
        cursor.shapeType = 1;
        cursor.width = cursor.height = cursor.pitch = cursor.hotspotX = cursor.hotspotY = 0;
    }
    const QJsonValue visible = message.value(u"visible");
    // A missing or non-boolean flag keeps the visibility copied from the previous state.
    if (visible.isBool()) cursor.visible = visible.toBool();
    return cursor;
}

std::optional<DecodedCursorImage> decodeRemoteCursorImage(const CursorData& cursor) {
    if (!cursor.shapeBytes) return std::nullopt;
    const auto image = decodeCursorShape(cursorShapeOf(cursor, *cursor.shapeBytes));
    if (!image) return std::nullopt;
    // This QByteArray constructor copies the pixels, which is needed because the decoded image
    // ends with this function.
    return DecodedCursorImage{
        QByteArray(reinterpret_cast<const char*>(image->rgba.data()), static_cast<qsizetype>(image->rgba.size())),
        image->width, image->height};
}

// The returned span borrows from `bytes`, which therefore has to outlive the shape and stay
// unmodified.
CursorShape cursorShapeOf(const CursorData& cursor, const QByteArray& bytes) {
    return {.type = cursor.shapeType,
            .width = cursor.width,
            .height = cursor.height,
            .pitch = cursor.pitch,
            .bytes = std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                               static_cast<std::size_t>(bytes.size()))};
}

std::optional<RemoteCursorPlacement> mapRemoteCursorPlacement(const CursorData& cursor, const QSizeF& frameSize,
                                                              const QSizeF& viewSize) {
    if (!cursor.positionKnown || viewSize.width() <= 0 || viewSize.height() <= 0) return std::nullopt;
    // Without geometry the position is taken to be in frame pixels already, and the cursor gets no
    // scale of its own.
    QSizeF content = frameSize;
    QPointF position(cursor.x, cursor.y);
    double scaleX = 1.0;
    double scaleY = 1.0;
    if (cursor.hasFrameGeometry()) {
        content = QSizeF(*cursor.frameWidth, *cursor.frameHeight);
        // Source to frame: a source 1920 wide, drawn 960 wide at destinationX 160, gives scaleX
        // 0.5, and x 400 becomes 160 + 200 = 360.
        scaleX = double(*cursor.destinationWidth) / *cursor.sourceWidth;
        scaleY = double(*cursor.destinationHeight) / *cursor.sourceHeight;
        position = QPointF(*cursor.destinationX + cursor.x * scaleX, *cursor.destinationY + cursor.y * scaleY);
    }
    const auto shown = RemoteViewTransform::fittedVideoRect(viewSize, content);
    if (!shown) return std::nullopt;
    // Frame to view: if that frame is 1280 wide and shown 640 wide from left 0, the factor is 0.5,
    // so 360 lands at 180 and the cursor's scaleX ends as 0.25.
    const double horizontal = shown->width() / content.width();
    const double vertical = shown->height() / content.height();
    return RemoteCursorPlacement{
        .position = QPointF(shown->left() + position.x() * horizontal, shown->top() + position.y() * vertical),
        .scaleX = scaleX * horizontal,
        .scaleY = scaleY * vertical};
}

}  // namespace lumaris::app
