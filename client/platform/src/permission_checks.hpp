#pragma once

#include <atomic>
#include <cstdint>

namespace lumaris::platform {

// The two privacy permissions a host needs: capturing the screen and posting input events.
class PermissionChecks {
public:
    virtual ~PermissionChecks() = default;

    // Whether the process may capture the screen; never prompts.
    virtual bool screen_capture_preflight() = 0;
    // Asks for screen-capture access (the system may prompt); whether it is granted.
    virtual bool request_screen_capture() = 0;
    // Whether the process is a trusted accessibility client; with `prompt` the system asks the
    // user when it is not.
    virtual bool accessibility_trusted(bool prompt) = 0;
};

// This platform has no such permissions: both are granted unless a test denies them. Prompts
// are only counted.
class StandInPermissionChecks final : public PermissionChecks {
public:
    bool screen_capture_preflight() override;
    bool request_screen_capture() override;
    bool accessibility_trusted(bool prompt) override;

    void set_screen_capture_granted(bool granted);
    void set_accessibility_trusted(bool trusted);
    std::uint32_t prompts_shown() const;

private:
    std::atomic<bool> screen_capture_granted_{true};
    std::atomic<bool> accessibility_trusted_{true};
    std::atomic<std::uint32_t> prompts_shown_{0};
};

}  // namespace lumaris::platform
