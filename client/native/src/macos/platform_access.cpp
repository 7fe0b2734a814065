/*
 * Holds one shared set of platform services behind a mutex, built on the first request unless one
 * was installed earlier, and hands out shared pointers to it.
 */
#include "platform_access.hpp"

#include <mutex>

namespace lumaris::native::macos {
namespace {

std::mutex g_platform_mutex;
std::shared_ptr<const platform::PlatformServices> g_platform;

}  // namespace

std::shared_ptr<const platform::PlatformServices> current_platform() {
    std::lock_guard lock(g_platform_mutex);
    if (!g_platform) g_platform = std::make_shared<const platform::PlatformServices>(platform::make_default_platform());
    return g_platform;
}

void install_platform(platform::PlatformServices services) {
    // Built before the lock is taken, so the allocation happens outside the mutex.
    auto installed = std::make_shared<const platform::PlatformServices>(std::move(services));
    std::lock_guard lock(g_platform_mutex);
    g_platform = std::move(installed);
}

}  // namespace lumaris::native::macos
