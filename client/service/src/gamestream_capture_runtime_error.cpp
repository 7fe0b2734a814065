/*
 * Builds the capture runtime's error values and turns them into text. Each factory fixes the kind
 * and fills in just the payload that kind carries, leaving the other fields at their defaults.
 * message() later switches on the kind and reads back that same payload, so a new kind with data
 * needs a factory, a field and a case here.
 */
#include "gamestream_capture_runtime_error.hpp"

#include <fmt/format.h>

namespace lumaris::service {

GameStreamCaptureRuntimeError GameStreamCaptureRuntimeError::backend(GameStreamBackendError error) {
    GameStreamCaptureRuntimeError result(Kind::Backend);
    result.backend_ = std::move(error);
    return result;
}

GameStreamCaptureRuntimeError GameStreamCaptureRuntimeError::publisher_queue_capacity(std::size_t maximum,
                                                                                      std::size_t capacity) {
    GameStreamCaptureRuntimeError result(Kind::PublisherQueueCapacity);
    result.maximum_ = maximum;
    result.capacity_ = capacity;
    return result;
}

GameStreamCaptureRuntimeError GameStreamCaptureRuntimeError::shutdown_failed(std::string reason) {
    GameStreamCaptureRuntimeError result(Kind::ShutdownFailed);
    result.reason_ = std::move(reason);
    return result;
}

GameStreamCaptureRuntimeError GameStreamCaptureRuntimeError::of(Kind kind) {
    return GameStreamCaptureRuntimeError(kind);
}

std::string GameStreamCaptureRuntimeError::message() const {
    switch (kind_) {
        case Kind::Backend:
            // The payload is empty when the value came from of(Kind::Backend); the text is then
            // empty too, instead of an empty optional being dereferenced.
            return backend_ ? backend_->message() : std::string();
        case Kind::PublisherQueueCapacity:
            // With a maximum of 64 and a capacity of 65 this reads "publisher queue capacity must
            // be in 1..=64, got 65".
            return fmt::format("publisher queue capacity must be in 1..={}, got {}", maximum_, capacity_);
        case Kind::NotRunning:
            return "GameStream capture runtime is not running";
        case Kind::ShutdownFailed:
            return fmt::format("GameStream capture shutdown failed: {}", reason_);
        case Kind::NoAsyncRuntime:
            return "GameStream capture runtime requires an asynchronous runtime";
        case Kind::RecoveryEpochExhausted:
            return "GameStream recovery epoch space is exhausted";
    }
    // Reached just for a value outside the enumerators; without it the function would run off its
    // end, which is undefined.
    return {};
}

}  // namespace lumaris::service
