/*
 * Maps between the view and the remote picture. The fitted rectangle is computed without zoom or
 * pan; a view point first has those undone and is then expressed as a fraction of that rectangle.
 */
#include "core/remote_view_transform.hpp"

#include <QHashFunctions>

#include <algorithm>

namespace lumaris::app {

std::optional<QRectF> RemoteViewTransform::fittedVideoRect(const QSizeF& viewSize, const QSizeF& videoSize) {
    if (viewSize.width() <= 0 || viewSize.height() <= 0 || videoSize.width() <= 0 || videoSize.height() <= 0) {
        return std::nullopt;
    }
    const double viewAspect = viewSize.width() / viewSize.height();
    const double videoAspect = videoSize.width() / videoSize.height();
    // The tighter dimension fills the view. A 1600x900 video in an 800x600 view becomes 800x450,
    // with 75 above and below.
    const QSizeF fitted = viewAspect > videoAspect ? QSizeF(viewSize.height() * videoAspect, viewSize.height())
                                                   : QSizeF(viewSize.width(), viewSize.width() / videoAspect);
    return QRectF(QPointF((viewSize.width() - fitted.width()) / 2, (viewSize.height() - fitted.height()) / 2), fitted);
}

std::optional<QPointF> RemoteViewTransform::toRemoteNormalized(const QPointF& viewPoint, const QSizeF& videoSize,
                                                               const QSizeF& viewSize) const {
    const std::optional<QRectF> video = fittedVideoRect(viewSize, videoSize);
    if (!video) return std::nullopt;
    const QPointF centre = video->center();
    // Reverses a zoom about the video's centre followed by the pan, so the offset goes before the
    // division. In that view, at scale 2 without pan, x = 600 becomes 500, or 0.625 of the width.
    // The scale must not be zero.
    const QPointF unzoomed = (viewPoint - centre - offset) / scale + centre;
    // Points on the bars land on the nearest video edge.
    return QPointF(std::clamp((unzoomed.x() - video->left()) / video->width(), 0.0, 1.0),
                   std::clamp((unzoomed.y() - video->top()) / video->height(), 0.0, 1.0));
}

QString RemoteViewTransform::toString() const {
    return QStringLiteral("RemoteViewTransform(scale: %1, offset: Offset(%2, %3))")
        .arg(scale, 0, 'f', 2)
        .arg(offset.x(), 0, 'f', 1)
        .arg(offset.y(), 0, 'f', 1);
}

// Hashes the same three numbers that operator== compares, as equal transforms must hash alike.
size_t qHash(const RemoteViewTransform& transform, size_t seed) {
    return qHashMulti(seed, transform.scale, transform.offset.x(), transform.offset.y());
}

}  // namespace lumaris::app
