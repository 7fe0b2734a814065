#pragma once

#include <QString>

namespace lumaris::app {

// The wire form of request and identity UUIDs: versions 1 to 5, RFC 4122 variant, either case.
bool matchesUuidWirePattern(const QString& text);

// A fresh random UUID (version 4) in lower-case wire form.
QString newUuidV4();

}  // namespace lumaris::app
