/*
 * Wraps event delivery in a catch-all, so an exception thrown by a handler is passed as an
 * exception_ptr to the hooks, or printed to stderr when they are unset or decline it.
 */
#include "lumaris_application.hpp"

#include <cstdio>
#include <exception>

namespace lumaris::program {
namespace {

void printUnhandled(std::exception_ptr error) {
    try {
        // Rethrowing is the way to get the type back, since an exception_ptr gives no access to
        // what().
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Unhandled exception in event handling: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "Unhandled exception in event handling\n");
    }
}

}  // namespace

LumarisApplication::LumarisApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool LumarisApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (hooks_ == nullptr || !hooks_->dispatch({error, receiver})) printUnhandled(error);
        return false;
    }
}

}  // namespace lumaris::program
