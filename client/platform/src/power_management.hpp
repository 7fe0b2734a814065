#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaris::platform {

// Status codes of the power-management calls, as the system reports them (0 is success).
using PowerStatus = std::int32_t;
inline constexpr PowerStatus kPowerSuccess = 0;
inline constexpr PowerStatus kPowerBadArgument = static_cast<PowerStatus>(0xE00002C2);
inline constexpr PowerStatus kPowerNotFound = static_cast<PowerStatus>(0xE00002F0);

enum class AssertionKind {
    PreventUserIdleSystemSleep,
    PreventUserIdleDisplaySleep,
    RemoteUserActivity,  // made by a user-activity declaration
};

inline constexpr std::uint32_t kAssertionLevelOn = 255;

class PowerManagement {
public:
    virtual ~PowerManagement() = default;

    // Creates a named assertion; on success `id` names it.
    virtual PowerStatus create_assertion(AssertionKind kind, std::uint32_t level, std::string_view name,
                                         std::uint32_t& id) = 0;
    virtual PowerStatus release_assertion(std::uint32_t id) = 0;
    // Declares remote user activity. A non-zero `id` of an earlier declaration is renewed; a
    // zero one gets a new identifier.
    virtual PowerStatus declare_user_activity(std::string_view name, std::uint32_t& id) = 0;
};

// Keeps the assertions in a table and has no effect on the system; tests read the table and can
// make the next call of a kind answer a chosen status.
class RecordingPowerManagement final : public PowerManagement {
public:
    struct Assertion {
        std::uint32_t id = 0;
        AssertionKind kind = AssertionKind::PreventUserIdleSystemSleep;
        std::uint32_t level = 0;
        std::string name;
        std::uint32_t declarations = 0;  // user activity: how often it was declared
    };
    enum class Call { Create, Release, DeclareUserActivity };

    PowerStatus create_assertion(AssertionKind kind, std::uint32_t level, std::string_view name,
                                 std::uint32_t& id) override;
    PowerStatus release_assertion(std::uint32_t id) override;
    PowerStatus declare_user_activity(std::string_view name, std::uint32_t& id) override;

    void fail_next(Call call, PowerStatus status);
    std::vector<Assertion> held() const;
    std::uint32_t calls(Call call) const;

private:
    std::optional<PowerStatus> take_failure(Call call);

    mutable std::mutex mutex_;
    std::uint32_t next_id_ = 0x1000;
    std::map<std::uint32_t, Assertion> held_;
    std::map<Call, PowerStatus> failures_;
    std::map<Call, std::uint32_t> calls_;
};

}  // namespace lumaris::platform
