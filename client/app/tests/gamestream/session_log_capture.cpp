/*
 * Turns records of the `GameStreamSession` logging category into "LEVEL message" lines for the
 * capture that tests search, and passes over records of other categories.
 */
#include "session_log_capture.hpp"

#include <QLoggingCategory>

#include <cstring>

namespace lumaris::app::testing {
namespace {

const char* levelOf(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return "DEBUG";
        case QtInfoMsg:
            return "INFO";
        case QtWarningMsg:
            return "WARN";
        case QtCriticalMsg:
        case QtFatalMsg:
            return "ERROR";
    }
    return "?";
}

std::optional<QString> sessionLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // A record without a category has a null pointer here, which `strcmp` must not get.
    if (context.category == nullptr || std::strcmp(context.category, "GameStreamSession") != 0) return std::nullopt;
    return QString::fromLatin1(levelOf(type)) + u' ' + message;
}

}  // namespace

SessionLogCapture::SessionLogCapture() : LogCapture(sessionLine) {
    // Debug output needs this rule; setting it replaces the rules an earlier call set for the
    // whole process.
    QLoggingCategory::setFilterRules(QStringLiteral("GameStreamSession.debug=true"));
}

}  // namespace lumaris::app::testing
