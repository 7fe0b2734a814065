/*
 * Pins the texts that a backend error shows by itself and after being wrapped by the session guard
 * and by the control dispatch. One table of errors is run through all three, so a change to a
 * backend text must be made here once and shows up in every layer.
 */
#include "gamestream_backend_error.hpp"

#include <gtest/gtest.h>

#include "gamestream_control_dispatch/control_dispatch_error.hpp"
#include "gamestream_session_guard/session_guard_error.hpp"

namespace lumaris::service {
namespace {

TEST(BackendErrorWrappers, GuardAndDispatchKeepTheBackendText) {
    using E = GameStreamBackendError;
    // The expected text is the backend's own. Details are printed as given, including the zero
    // width or height that made the value invalid.
    const std::pair<E, const char*> cases[] = {
        {E::unavailable("Linux", "no display"), "GameStream backend is unavailable on Linux: no display"},
        {E::unsupported_codec(GsVideoCodec::AV1), "GameStream codec is not supported: AV1"},
        {E::invalid_capture_demand(0, 1080, 60, 20000), "invalid capture demand: 0x1080@60, bitrate=20000 kbps"},
        {E::invalid_frame_dimensions(1920, 0), "invalid encoded video frame dimensions: 1920x0"},
        {E::invalid_recovery_epoch(9), "invalid recovery epoch 9: epoch acknowledgements require a keyframe"},
        {E::permission_not_granted("input injection"), "required input injection permission is not granted"},
        {E::capture_failed("stream stopped"), "capture failed: stream stopped"},
        {E::input_injection_failed("reset all input: unsupported operation"),
         "input injection failed: reset all input: unsupported operation"},
        {E::display_operation_failed("macOS physical display mode control is disabled"),
         "display operation failed: macOS physical display mode control is disabled"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.message(), text);
        // The guard passes the text through unchanged, while the dispatch puts a fixed prefix
        // before it: "capture failed: stream stopped" becomes "GameStream backend rejected
        // control: capture failed: stream stopped".
        EXPECT_EQ(GameStreamSessionGuardError::backend(error).message(), text);
        EXPECT_EQ(GameStreamControlDispatchError::backend(error).message(),
                  std::string("GameStream backend rejected control: ") + text);
    }
}

}  // namespace
}  // namespace lumaris::service
