#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

namespace lumaris::app {

// The zoom and pan of the remote view, and the mapping of view points to normalised remote
// coordinates. The video is letter-boxed: fitted into the view keeping its aspect ratio, centred.
struct RemoteViewTransform {
    double scale = 1.0;  // 1.0 = no zoom
    QPointF offset;      // view pixels; zero = no pan

    bool isIdentity() const { return scale == 1.0 && offset.isNull(); }

    // Where the video lies in the view; none when a size has a dimension of zero or less.
    static std::optional<QRectF> fittedVideoRect(const QSizeF& viewSize, const QSizeF& videoSize);

    // The remote position under `viewPoint`, each coordinate clamped to [0, 1]; none when the
    // video has no place in the view.
    std::optional<QPointF> toRemoteNormalized(const QPointF& viewPoint, const QSizeF& videoSize,
                                              const QSizeF& viewSize) const;

    // "RemoteViewTransform(scale: 1.00, offset: Offset(0.0, 0.0))".
    QString toString() const;

    bool operator==(const RemoteViewTransform& other) const {
        return scale == other.scale && offset.x() == other.offset.x() && offset.y() == other.offset.y();
    }
};

size_t qHash(const RemoteViewTransform& transform, size_t seed = 0);

}  // namespace lumaris::app
