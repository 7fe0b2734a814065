#pragma once

#include <QLockFile>
#include <QString>

namespace lumaris::program {

// The profile's one main instance: a lock file in the profile's directory, held from before the
// instance listens for reopen requests until the process ends, so that two launches that meet
// cannot both become the profile's main instance. A lock whose process is gone is taken over.
class ProfileInstanceLock final {
public:
    explicit ProfileInstanceLock(const QString& profileDirectory);

    // False when another running process holds the profile.
    bool acquired() const { return acquired_; }

private:
    QLockFile lock_;
    bool acquired_ = false;
};

}  // namespace lumaris::program
