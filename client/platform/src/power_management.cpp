/*
 * Answers power-management calls from a table in memory, with no effect on the system. Each of the
 * three interface calls takes the mutex, then counts itself and looks for a planted failure before
 * it touches the table, so a call told to fail leaves `held_` and `next_id_` as they were.
 * `fail_next` plants the failures; `held` and `calls` copy the outcome out under the same mutex.
 */
#include "power_management.hpp"

namespace lumaris::platform {

// Needs `mutex_` held by the caller. The planted status is erased as it is handed out, so it
// spoils one call of its kind and the next one works again.
std::optional<PowerStatus> RecordingPowerManagement::take_failure(Call call) {
    ++calls_[call];
    const auto it = failures_.find(call);
    if (it == failures_.end()) return std::nullopt;
    const auto status = it->second;
    failures_.erase(it);
    return status;
}

PowerStatus RecordingPowerManagement::create_assertion(AssertionKind kind, std::uint32_t level, std::string_view name,
                                                       std::uint32_t& id) {
    std::lock_guard lock(mutex_);
    if (const auto failure = take_failure(Call::Create)) return *failure;
    id = next_id_++;
    held_[id] = Assertion{id, kind, level, std::string(name), 0};
    return kPowerSuccess;
}

PowerStatus RecordingPowerManagement::release_assertion(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (const auto failure = take_failure(Call::Release)) return *failure;
    if (id == 0) return kPowerBadArgument;
    return held_.erase(id) == 1 ? kPowerSuccess : kPowerNotFound;
}

PowerStatus RecordingPowerManagement::declare_user_activity(std::string_view name, std::uint32_t& id) {
    std::lock_guard lock(mutex_);
    if (const auto failure = take_failure(Call::DeclareUserActivity)) return *failure;
    // A released id, or one of an assertion of another kind, is not renewed: the caller gets a new
    // id. A renewal keeps the name of the first declaration.
    auto it = held_.find(id);
    if (it == held_.end() || it->second.kind != AssertionKind::RemoteUserActivity) {
        id = next_id_++;
        it =
            held_.emplace(id, Assertion{id, AssertionKind::RemoteUserActivity, kAssertionLevelOn, std::string(name), 0})
                .first;
    }
    ++it->second.declarations;
    return kPowerSuccess;
}

void RecordingPowerManagement::fail_next(Call call, PowerStatus status) {
    std::lock_guard lock(mutex_);
    failures_[call] = status;
}

std::vector<RecordingPowerManagement::Assertion> RecordingPowerManagement::held() const {
    std::lock_guard lock(mutex_);
    std::vector<Assertion> assertions;
    for (const auto& [id, assertion] : held_) assertions.push_back(assertion);
    return assertions;
}

std::uint32_t RecordingPowerManagement::calls(Call call) const {
    std::lock_guard lock(mutex_);
    const auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

}  // namespace lumaris::platform
