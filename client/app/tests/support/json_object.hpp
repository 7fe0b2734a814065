#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace lumaris::app::testing {

// The object of a JSON text written in a test; a text that does not parse fails the test.
QJsonObject jsonObject(const QByteArray& text);

}  // namespace lumaris::app::testing
