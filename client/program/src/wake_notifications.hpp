#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace lumaris::program {

// Tells observers that the system or its displays woke up. Observers are added and removed
// from any thread; a wake reaches every observer present when it is posted, on the posting thread
// (the main thread in the program).
class WakeNotificationCenter {
public:
    enum class Kind { System, Display };
    using Observer = std::function<void(Kind kind)>;

    // A token for removeObserver, never 0.
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t token);
    void post(Kind kind);

private:
    std::mutex mutex_;
    std::uint64_t lastToken_ = 0;
    std::map<std::uint64_t, Observer> observers_;
};

}  // namespace lumaris::program
