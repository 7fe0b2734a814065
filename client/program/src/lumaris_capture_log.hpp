#pragma once

#include <QLoggingCategory>
#include <QString>

namespace lumaris::program {

Q_DECLARE_LOGGING_CATEGORY(lcLumarisCapture)

// The program logs only from its capture code, each line with the prefix of its part.
void logScreenCapture(const QString& message);
void logH264(const QString& message);

}  // namespace lumaris::program
