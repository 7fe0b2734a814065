/*
 * Hands an error to the hook its receiver's kind selects; a null receiver counts as a non-widget.
 */
#include "engine/uncaught_errors.hpp"

#include <QObject>

namespace lumaris::engine {

bool UncaughtErrorHooks::dispatch(const UncaughtEventError& error) const {
    const bool forWidget = error.receiver != nullptr && error.receiver->isWidgetType();
    const Hook& hook = forWidget ? framework_ : platform_;
    if (!hook) return false;
    hook(error);
    return true;
}

}  // namespace lumaris::engine
