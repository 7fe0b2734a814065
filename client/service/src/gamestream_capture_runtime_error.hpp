/*
 * Defines the error value that the capture runtime hands back through std::expected. A kind tells
 * the cases apart, and the payload fields sit side by side, meaningful just for the kind whose
 * factory sets them. Callers branch on kind() and use message() for text.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "gamestream_backend_error.hpp"

namespace lumaris::service {

class GameStreamCaptureRuntimeError {
public:
    enum class Kind {
        Backend,
        PublisherQueueCapacity,
        NotRunning,
        ShutdownFailed,
        NoAsyncRuntime,
        RecoveryEpochExhausted,
    };

    static GameStreamCaptureRuntimeError backend(GameStreamBackendError error);
    static GameStreamCaptureRuntimeError publisher_queue_capacity(std::size_t maximum, std::size_t capacity);
    static GameStreamCaptureRuntimeError shutdown_failed(std::string reason);
    // The variants without a payload.
    static GameStreamCaptureRuntimeError of(Kind kind);

    Kind kind() const { return kind_; }
    // Empty unless the value was made by backend(), so test it before dereferencing.
    const std::optional<GameStreamBackendError>& backend_error() const { return backend_; }
    std::string message() const;

    // Compares the payload as well as the kind: two ShutdownFailed errors with different reasons
    // are unequal.
    friend bool operator==(const GameStreamCaptureRuntimeError&, const GameStreamCaptureRuntimeError&) = default;

private:
    explicit GameStreamCaptureRuntimeError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<GameStreamBackendError> backend_;
    std::size_t maximum_ = 0;
    std::size_t capacity_ = 0;
    std::string reason_;
};

}  // namespace lumaris::service
