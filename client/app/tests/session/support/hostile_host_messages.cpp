/*
 * Builds the text of a "display_modes" message just under the engine's size limit by working out
 * in advance how many modes of a known encoded length fit.
 */
#include "hostile_host_messages.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "data_channel.hpp"

namespace lumaris::app::testing {

QString displayModesOfTheLargestMessage(int firstWidth, bool reversed, int* count) {
    // A mode of four-digit width, {"width":1234,"height":600,"refresh":60} and its comma, and the
    // message around the modes.
    constexpr int kModeBytes = 41;
    constexpr int kEnvelopeBytes = 96;
    // With 64 KiB this is (65536 - 96) / 41 = 1596 modes, so the default widths run from 800 to
    // 2395. The estimate holds while widths have at most four digits, which means a `firstWidth`
    // of up to 8404.
    const int modes = static_cast<int>((webrtc::kMaximumMessageSize - kEnvelopeBytes) / kModeBytes);
    QJsonArray list;
    for (int index = 0; index < modes; ++index) {
        // Reversing only changes the order: the same widths and heights appear either way, and the
        // height keeps three digits because step % 7 adds at most 6.
        const int step = reversed ? modes - 1 - index : index;
        list.append(QJsonObject{{"width", firstWidth + step}, {"height", 600 + step % 7}, {"refresh", 60}});
    }
    if (count != nullptr) *count = modes;
    const QJsonObject message{
        {"type", "display_modes"}, {"modes", list}, {"current", QJsonObject{{"width", firstWidth}, {"height", 600}}}};
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

}  // namespace lumaris::app::testing
