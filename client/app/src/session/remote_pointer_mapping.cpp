/*
 * Converts a point in the local view to a pixel of the remote frame, using the rectangle that the
 * fitted frame covers in the view.
 */
#include "session/remote_pointer_mapping.hpp"

#include <algorithm>
#include <cmath>

#include "core/remote_view_transform.hpp"

namespace lumaris::app {
namespace {

// Zero and negative sizes count as unknown; fractions are cut off.
std::optional<int> knownDimension(double value) {
    return value > 0 ? std::optional(static_cast<int>(value)) : std::nullopt;
}

// With start 100, displayed 800 and frame 1600, local 500 gives 800, while local 950 gives 1700
// and is clamped to 1599, the last pixel.
int scaled(double local, double start, double displayed, double frame) {
    return static_cast<int>(std::clamp((local - start) / displayed * frame, 0.0, frame - 1));
}

}  // namespace

RemotePointerPosition mapToRemotePixel(const QPointF& local, const QSizeF& viewSize, const QSizeF& frameSize) {
    RemotePointerPosition position{.x = static_cast<int>(local.x()),
                                   .y = static_cast<int>(local.y()),
                                   .screenWidth = knownDimension(frameSize.width()),
                                   .screenHeight = knownDimension(frameSize.height())};
    const auto shown = RemoteViewTransform::fittedVideoRect(viewSize, frameSize);
    if (!shown) return position;
    position.x = scaled(local.x(), shown->left(), shown->width(), frameSize.width());
    position.y = scaled(local.y(), shown->top(), shown->height(), frameSize.height());
    return position;
}

}  // namespace lumaris::app
