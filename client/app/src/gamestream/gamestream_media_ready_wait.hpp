#pragma once

#include <QCoroTask>

#include <functional>
#include <memory>

#include "core/async_event.hpp"
#include "core/async_result.hpp"

namespace lumaris::app {

// One media-ready attempt's outcome: true once the host acknowledged it.
using GameStreamMediaReadyAttempt = std::shared_ptr<AsyncResult<bool>>;

// Waits for media-ready while the reflexive endpoints are being shared with the host. When either
// the first attempt fails while the sharing opens a return path, or the sharing succeeds first,
// media-ready is sent once more through `resend`, and that attempt decides. `retired` ends every
// wait with false; so does a failed `isCurrent` check after a wait.
QCoro::Task<bool> awaitGameStreamMediaReadyWithReturnPathRetry(std::shared_ptr<AsyncEvent> retired,
                                                               GameStreamMediaReadyAttempt mediaReady,
                                                               std::function<bool()> isCurrent,
                                                               std::function<GameStreamMediaReadyAttempt()> resend,
                                                               std::shared_ptr<AsyncResult<bool>> reflexiveShared);

}  // namespace lumaris::app
