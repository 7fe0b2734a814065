#include "x_tool.hpp"

#include <QProcess>

namespace lumaris::program::testing {

QProcessEnvironment environmentOnDisplay(const QString& display) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    return environment;
}

std::optional<QString> runOnDisplay(const QString& display, const QString& tool, const QStringList& arguments) {
    constexpr int kToolLimitMs = 20000;
    QProcess process;
    process.setProcessEnvironment(environmentOnDisplay(display));
    process.start(tool, arguments);
    if (!process.waitForFinished(kToolLimitMs) || process.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

}  // namespace lumaris::program::testing
