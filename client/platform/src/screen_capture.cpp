/*
 * Answers capture calls on one serial callback queue and lets tests decide how each call ends. A
 * call names its step; take_fault_locked counts it and takes the oldest fault queued for that
 * step. Then complete() queues, delays, keeps or discards the completion, while answer() returns
 * the outcome at once. One mutex guards the faults, counts, hung completions and the weak list of
 * streams, and it is released before a completion is queued.
 */
#include "screen_capture.hpp"

namespace lumaris::platform {

std::shared_ptr<ScreenCapture> ScreenCapture::create(std::shared_ptr<DisplayList> displays,
                                                     std::shared_ptr<Dispatch> dispatch,
                                                     std::shared_ptr<MonotonicClock> clock, Options options) {
    // The constructor is private, so std::make_shared cannot reach it. The object must be owned by
    // a shared_ptr because later calls use shared_from_this().
    return std::shared_ptr<ScreenCapture>(
        new ScreenCapture(std::move(displays), std::move(dispatch), std::move(clock), options));
}

// The callback queue is made from the member dispatch_, since the parameter has been moved from by
// then. This relies on dispatch_ being declared before callbacks_.
ScreenCapture::ScreenCapture(std::shared_ptr<DisplayList> displays, std::shared_ptr<Dispatch> dispatch,
                             std::shared_ptr<MonotonicClock> clock, Options options)
    : displays_(std::move(displays)),
      dispatch_(std::move(dispatch)),
      clock_(std::move(clock)),
      options_(options),
      callbacks_(dispatch_->make_queue("screen capture callbacks")) {}

ShareableContent ScreenCapture::content() const {
    ShareableContent content;
    const auto main = displays_->main_display();
    for (const auto id : displays_->displays()) {
        if (!displays_->is_online(id)) continue;
        content.displays.push_back({id, id == main, displays_->bounds(id), displays_->pixel_size(id)});
    }
    return content;
}

void ScreenCapture::get_shareable_content(bool, bool, ContentCompletion completion) {
    // The displays are read when the completion runs, not when the call is made, so a delayed
    // answer shows the displays of that later moment. The two flags have no effect.
    complete(CaptureStep::ShareableContent,
             [self = shared_from_this(), completion = std::move(completion)](std::optional<CaptureError> error) {
                 if (error) {
                     completion(std::unexpected(std::move(*error)));
                 } else {
                     completion(self->content());
                 }
             });
}

std::shared_ptr<CaptureStream> ScreenCapture::create_stream(ContentFilter filter, StreamConfiguration configuration,
                                                            std::weak_ptr<CaptureStreamDelegate> delegate) {
    // The stream holds this system strongly, so the system keeps only a weak reference to it; a
    // strong one would form a cycle and neither would be freed.
    std::shared_ptr<CaptureStream> stream(
        new CaptureStream(shared_from_this(), filter, std::move(configuration), std::move(delegate)));
    std::lock_guard lock(mutex_);
    // Dropping dead entries on each creation keeps the list from growing with every stream ever
    // made, and leaves the live ones in creation order.
    std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
    streams_.push_back(stream);
    return stream;
}

void ScreenCapture::inject(CaptureStep step, CaptureFault fault) {
    std::lock_guard lock(mutex_);
    faults_[step].push_back(std::move(fault));
}

void ScreenCapture::release_hung() {
    std::vector<CaptureCompletion> hung;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole list under the lock means each hung completion is released once, and
        // one that hangs during the loop waits for the next release.
        hung.swap(hung_);
    }
    for (auto& completion : hung) {
        callbacks_->async([completion = std::move(completion)] { completion(std::nullopt); });
    }
}

std::vector<std::shared_ptr<CaptureStream>> ScreenCapture::streams() const {
    std::vector<std::shared_ptr<CaptureStream>> alive;
    std::lock_guard lock(mutex_);
    for (const auto& weak : streams_) {
        if (auto stream = weak.lock()) alive.push_back(std::move(stream));
    }
    return alive;
}

std::size_t ScreenCapture::calls(CaptureStep step) const {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(step);
    return found == calls_.end() ? 0 : found->second;
}

// The caller must hold mutex_. The call is counted whether or not a fault is queued, and a fault
// is used up by one call: after injecting a Fail and then a Delay, the first call fails, the
// second waits and the third succeeds.
std::optional<CaptureFault> ScreenCapture::take_fault_locked(CaptureStep step) {
    ++calls_[step];
    auto& queued = faults_[step];
    if (queued.empty()) return std::nullopt;
    auto fault = std::move(queued.front());
    queued.pop_front();
    return fault;
}

void ScreenCapture::complete(CaptureStep step, CaptureCompletion completion) {
    std::optional<CaptureFault> fault;
    {
        // A hung completion is kept in the same step as the call is counted, so that a test that
        // saw the call can release it.
        std::lock_guard lock(mutex_);
        fault = take_fault_locked(step);
        if (fault && fault->kind == CaptureFault::Kind::Hang) {
            hung_.push_back(std::move(completion));
            return;
        }
    }
    if (!fault) {
        callbacks_->async([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    switch (fault->kind) {
        case CaptureFault::Kind::Fail:
            callbacks_->async([completion = std::move(completion), error = fault->error] { completion(error); });
            return;
        case CaptureFault::Kind::Delay:
            // Only this completion waits; the callback queue stays free, so completions of later
            // calls can overtake it.
            callbacks_->after(fault->wait, [completion = std::move(completion)] { completion(std::nullopt); });
            return;
        // Hang has already returned under the lock above and is listed to cover the enum. For Drop
        // the completion is destroyed without being called.
        case CaptureFault::Kind::Hang:
        case CaptureFault::Kind::Drop:
            return;
    }
}

std::optional<CaptureError> ScreenCapture::answer(CaptureStep step) {
    std::optional<CaptureFault> fault;
    {
        std::lock_guard lock(mutex_);
        fault = take_fault_locked(step);
    }
    // A synchronous call has no completion to hold back, so any other kind of fault is used up and
    // counts as success.
    if (fault && fault->kind == CaptureFault::Kind::Fail) return fault->error;
    return std::nullopt;
}

}  // namespace lumaris::platform
