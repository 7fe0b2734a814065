#include "session/remote_cursor.hpp"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

#include "core/remote_view_transform.hpp"

namespace lumaris::app {
namespace {

constexpr auto kCaptureFrameSpace = u"capture-frame-v1";

std::optional<int> integerAt(const QJsonObject& message, QStringView key) {
    const QJsonValue value = message.value(key);
    if (!value.isDouble() || !std::isfinite(value.toDouble())) return std::nullopt;
    return static_cast<int>(std::trunc(value.toDouble()));
}

std::optional<int> wholeIntegerAt(const QJsonObject& message, QStringView key) {
    const QJsonValue value = message.value(key);
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    return std::isfinite(number) && number == std::trunc(number) ? std::optional(static_cast<int>(number))
                                                                 : std::nullopt;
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

// Monochrome: an AND mask over an XOR mask, one bit a pixel, most significant bit first.
std::optional<DecodedCursorImage> decodeMonochrome(const CursorData& cursor, const QByteArray& bytes) {
    const int imageHeight = cursor.height / 2;
    if (imageHeight <= 0) return std::nullopt;
    const qsizetype stride = std::max(cursor.pitch, (cursor.width + 7) / 8);
    if (bytes.size() < stride * cursor.height) return std::nullopt;
    DecodedCursorImage image{QByteArray(qsizetype(cursor.width) * imageHeight * 4, '\0'), cursor.width, imageHeight};
    const auto bit = [&](qsizetype row, int x) {
        return (static_cast<unsigned char>(bytes[row * stride + x / 8]) >> (7 - x % 8)) & 1;
    };
    for (int y = 0; y < imageHeight; ++y) {
        for (int x = 0; x < cursor.width; ++x) {
            const int andBit = bit(y, x);
            const int xorBit = bit(y + imageHeight, x);
            const unsigned char level = !andBit && xorBit ? 255 : 0;
            const unsigned char alpha = andBit ? (xorBit ? 128 : 0) : 255;
            char* pixel = image.rgba.data() + (qsizetype(y) * cursor.width + x) * 4;
            pixel[0] = pixel[1] = pixel[2] = static_cast<char>(level);
            pixel[3] = static_cast<char>(alpha);
        }
    }
    return image;
}

std::optional<DecodedCursorImage> decodeColour(const CursorData& cursor, const QByteArray& bytes) {
    const qsizetype stride = std::max(cursor.pitch, cursor.width * 4);
    if (bytes.size() < stride * cursor.height) return std::nullopt;
    DecodedCursorImage image{QByteArray(qsizetype(cursor.width) * cursor.height * 4, '\0'), cursor.width,
                             cursor.height};
    for (int y = 0; y < cursor.height; ++y) {
        for (int x = 0; x < cursor.width; ++x) {
            const char* source = bytes.constData() + y * stride + x * 4;
            char* pixel = image.rgba.data() + (qsizetype(y) * cursor.width + x) * 4;
            pixel[0] = source[2];
            pixel[1] = source[1];
            pixel[2] = source[0];
            pixel[3] = source[3];
        }
    }
    return image;
}

}  // namespace

bool CursorData::hasFrameGeometry() const {
    return positionKnown && positive(sourceWidth) && positive(sourceHeight) && positive(frameWidth) &&
           positive(frameHeight) && positive(destinationWidth) && positive(destinationHeight) && destinationX &&
           destinationY;
}

std::optional<CursorData> mergeRemoteCursorMessage(const std::optional<CursorData>& previous,
                                                   const QJsonObject& message) {
    std::optional<int> revision = integerAt(message, u"positionRevision");
    if (revision && *revision < 0) revision.reset();
    if (previous && previous->positionRevision && (!revision || *revision < *previous->positionRevision)) {
        return std::nullopt;
    }
    const std::optional<int> x = integerAt(message, u"x");
    const std::optional<int> y = integerAt(message, u"y");
    const bool hasPosition = x && y;
    if (revision && !hasPosition) return std::nullopt;

    CursorData cursor;
    if (previous) cursor = *previous;
    cursor.x = hasPosition ? *x : (previous ? previous->x : 0);
    cursor.y = hasPosition ? *y : (previous ? previous->y : 0);
    cursor.positionKnown = hasPosition || (previous && previous->positionKnown);
    cursor.positionRevision = hasPosition ? revision : (previous ? previous->positionRevision : std::nullopt);
    if (hasPosition) applyGeometry(cursor, frameGeometryOf(message).value_or(FrameGeometry{}));

    const QJsonValue shapeChanged = message.value(u"shapeChanged");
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
            if (!decoded) return std::nullopt;
            cursor.shapeBytes = *decoded;
        }
    } else if (!previous) {
        cursor.shapeType = 1;
        cursor.width = cursor.height = cursor.pitch = cursor.hotspotX = cursor.hotspotY = 0;
    }
    const QJsonValue visible = message.value(u"visible");
    if (visible.isBool()) cursor.visible = visible.toBool();
    return cursor;
}

std::optional<DecodedCursorImage> decodeRemoteCursorImage(const CursorData& cursor) {
    if (!cursor.shapeBytes || cursor.width <= 0 || cursor.height <= 0) return std::nullopt;
    switch (cursor.shapeType) {
        case 1:
            return decodeMonochrome(cursor, *cursor.shapeBytes);
        case 2:
        case 4:
            return decodeColour(cursor, *cursor.shapeBytes);
        default:
            return std::nullopt;
    }
}

std::optional<RemoteCursorPlacement> mapRemoteCursorPlacement(const CursorData& cursor, const QSizeF& frameSize,
                                                              const QSizeF& viewSize) {
    if (!cursor.positionKnown || viewSize.width() <= 0 || viewSize.height() <= 0) return std::nullopt;
    QSizeF content = frameSize;
    QPointF position(cursor.x, cursor.y);
    double scaleX = 1.0;
    double scaleY = 1.0;
    if (cursor.hasFrameGeometry()) {
        content = QSizeF(*cursor.frameWidth, *cursor.frameHeight);
        scaleX = double(*cursor.destinationWidth) / *cursor.sourceWidth;
        scaleY = double(*cursor.destinationHeight) / *cursor.sourceHeight;
        position = QPointF(*cursor.destinationX + cursor.x * scaleX, *cursor.destinationY + cursor.y * scaleY);
    }
    const auto shown = RemoteViewTransform::fittedVideoRect(viewSize, content);
    if (!shown) return std::nullopt;
    const double horizontal = shown->width() / content.width();
    const double vertical = shown->height() / content.height();
    return RemoteCursorPlacement{
        .position = QPointF(shown->left() + position.x() * horizontal, shown->top() + position.y() * vertical),
        .scaleX = scaleX * horizontal,
        .scaleY = scaleY * vertical};
}

}  // namespace lumaris::app
