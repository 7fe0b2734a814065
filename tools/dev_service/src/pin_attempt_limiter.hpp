#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace lumaris::dev_service {

// What the service does against PIN guessing: per device, every kTriesPerRound wrong PINs in a
// row lock the device for a while, kFirstLockout at first and twice as long after each further
// round; a right PIN starts the count again. While locked, no PIN is checked at all.
class PinAttemptLimiter {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int kTriesPerRound = 5;
    static constexpr std::chrono::seconds kFirstLockout{30};

    explicit PinAttemptLimiter(Now now = [] { return std::chrono::steady_clock::now(); });

    // The time the device stays locked, when it is.
    std::optional<std::chrono::milliseconds> lockedFor(const QString& deviceId) const;
    void recordWrongPin(const QString& deviceId);
    void recordRightPin(const QString& deviceId);

private:
    struct Attempts {
        int wrongInRound = 0;
        int lockouts = 0;
        std::chrono::steady_clock::time_point lockedUntil{};
    };

    Now now_;
    std::map<QString, Attempts> devices_;
};

}  // namespace lumaris::dev_service
