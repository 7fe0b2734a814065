#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace lumaris::dev_service {

// What the service does against PIN guessing: per device and requesting account, every
// kTriesPerRound wrong PINs in a row lock that account out of the device for a while, kFirstLockout
// at first and twice as long after each further round; a right PIN starts its count again. While
// locked, no PIN of that account is checked at all. Another account that knows the PIN is not
// held back by a stranger's guesses.
class PinAttemptLimiter {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int kTriesPerRound = 5;
    static constexpr std::chrono::seconds kFirstLockout{30};

    explicit PinAttemptLimiter(Now now = [] { return std::chrono::steady_clock::now(); });

    // The time the device stays locked to `requesterId`, when it is.
    std::optional<std::chrono::milliseconds> lockedFor(const QString& deviceId, const QString& requesterId) const;
    void recordWrongPin(const QString& deviceId, const QString& requesterId);
    void recordRightPin(const QString& deviceId, const QString& requesterId);

private:
    struct Attempts {
        int wrongInRound = 0;
        int lockouts = 0;
        std::chrono::steady_clock::time_point lockedUntil{};
    };

    using Key = std::pair<QString, QString>;

    Now now_;
    std::map<Key, Attempts> attempts_;
};

}  // namespace lumaris::dev_service
