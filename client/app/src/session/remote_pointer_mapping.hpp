#pragma once

#include <QPointF>
#include <QSizeF>

#include "session/remote_input_message.hpp"

namespace lumaris::app {

// The remote pixel under a point of the local video view, the frame being shown letter-boxed
// (aspect kept, centred): clamped to the frame, truncated toward zero. While either size is
// unknown the local coordinates go unscaled. The frame size travels with the position.
RemotePointerPosition mapToRemotePixel(const QPointF& local, const QSizeF& viewSize, const QSizeF& frameSize);

}  // namespace lumaris::app
