#pragma once

#include <QString>

namespace lumaris::dev_service {

// Whether two secrets (PINs, codes, challenges) are equal, in a time that does not tell how much
// of them matched.
bool sameSecret(const QString& a, const QString& b);

}  // namespace lumaris::dev_service
