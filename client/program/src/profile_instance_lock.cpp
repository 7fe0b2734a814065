#include "profile_instance_lock.hpp"

#include <QDir>

namespace lumaris::program {

ProfileInstanceLock::ProfileInstanceLock(const QString& profileDirectory)
    : lock_((QDir().mkpath(profileDirectory), QDir(profileDirectory).filePath(QStringLiteral("instance.lock")))) {
    // Held for the life of the process, however long that is.
    lock_.setStaleLockTime(0);
    acquired_ = lock_.tryLock(0);
}

}  // namespace lumaris::program
