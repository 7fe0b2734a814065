/*
 * Checks the bytes that input events are encoded to, which of them need reliable delivery, and the
 * target under which a newer state replaces an older one. One table runs every input type through
 * the encoder and the two functions that decide about its delivery; further tests cover the length
 * limit of text and the errors for bad fields. The encoder answers on two levels: an error for bad
 * fields, and otherwise either bytes or nothing to send.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gamestream/gamestream_input_encoding.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using Type = GsInputType;

struct EncodingCase {
    const char* name;
    GsInputType type;
    GsInputFields fields;
    // The wire code and payload in hexadecimal; null when nothing is sent.
    const char* bytes;
    // Checked for every row, also where nothing is sent.
    bool reliable;
    // Compared only for reliable inputs; empty for those that do not replace one another, such as
    // scrolling and text.
    std::optional<QString> target;
};

GsInputFields gamepad(const char* eventType, QVariantMap more = {}) {
    // Fills in gamepad 1 unless the case names its own id; inserting a key that exists replaces
    // its value.
    more.insert(QStringLiteral("gamepadId"), more.value(QStringLiteral("gamepadId"), 1));
    more.insert(QStringLiteral("eventType"), QString::fromLatin1(eventType));
    return more;
}

TEST(GameStreamInputEncodingTest, EachInputIsWrittenByteForByte) {
    // Numbers are low byte first. A move of 40000.7 is clamped to 32767 (ff7f), and -3.9 is cut to
    // -3 (fdff). Mouse buttons and key codes are not clamped but lose their high bits, while the
    // target keeps the full value: key 65601 is 0x10041, written as 4100, with the target
    // key:65601. Gamepad and button ids are clamped to 0..255, and there the target uses the
    // clamped value.
    const std::vector<EncodingCase> cases = {
        {"move clamped and truncated", Type::MouseMove, {{"dx", 40000.7}, {"dy", -3.9}}, "01ff7ffdff", false, {}},
        {"button",
         Type::MouseButton,
         {{"button", 257}, {"pressed", true}},
         "020101",
         true,
         QStringLiteral("mouse:257")},
        {"scroll clamped", Type::MouseScroll, {{"scroll", 300}}, "037f00", true, {}},
        {"key down without modifiers",
         Type::KeyDown,
         {{"keyCode", 65601}},
         "0441000000",
         true,
         QStringLiteral("key:65601")},
        {"key up",
         Type::KeyUp,
         {{"keyCode", 0xE01D}, {"modifiers", 0x12}},
         "051de01200",
         true,
         QStringLiteral("key:57373")},
        {"absolute clamped", Type::MouseAbsolute, {{"x", -5}, {"y", 70000}}, "060000ffff", false, {}},
        {"text", Type::Text, {{"text", QStringLiteral("h\u00e9!")}}, "07040068c3a921", true, {}},
        {"empty text", Type::Text, {{"text", QString()}}, nullptr, true, {}},
        {"two-axis scroll", Type::MouseScroll2D, {{"dx", -1.5}, {"dy", 200}}, "08ffffc800", true, {}},
        {"lock keys", Type::LockKeys, {{"states", 5}, {"mask", 0x107}}, "090507", true, {}},
        {"button at",
         Type::MouseButtonAt,
         {{"button", 2}, {"pressed", false}, {"x", 100.9}, {"y", 65536}},
         "0a02006400ffff",
         true,
         QStringLiteral("mouse:2")},
        {"gamepad connected", Type::GamepadState, gamepad("connected", {{"gamepadId", 300}}), "1000ff", true, {}},
        {"gamepad disconnected", Type::GamepadState, gamepad("disconnected", {{"gamepadId", 3.7}}), "100103", true, {}},
        {"gamepad button", Type::GamepadState, gamepad("button", {{"button", 12}, {"pressed", true}}), "1002010c01",
         true, QStringLiteral("gamepad:1:12")},
        {"gamepad button ids clamped", Type::GamepadState,
         gamepad("button", {{"gamepadId", -4}, {"button", 999}, {"pressed", false}}), "100200ff00", true,
         QStringLiteral("gamepad:0:255")},
        {"gamepad axis clamped",
         Type::GamepadState,
         gamepad("axis", {{"axis", 2}, {"value", 1.7}}),
         "100301020000803f",
         false,
         {}},
        {"gamepad axis",
         Type::GamepadState,
         gamepad("axis", {{"axis", 0}, {"value", -0.5}}),
         "10030100000000bf",
         false,
         {}},
        {"gamepad rumble", Type::GamepadState, gamepad("rumble"), nullptr, true, {}},
    };
    for (const EncodingCase& c : cases) {
        const auto encoded = encodeGameStreamInput(c.type, c.fields);
        // Only bad fields are an error; empty text and an unknown gamepad event succeed with
        // nothing to send, which the next check tells apart.
        ASSERT_TRUE(encoded.has_value()) << c.name << ": " << encoded.error().message.toStdString();
        if (c.bytes == nullptr) {
            EXPECT_FALSE(encoded->has_value()) << c.name;
        } else {
            EXPECT_EQ(encoded->value_or(QByteArray()).toHex(), QByteArray(c.bytes)) << c.name;
        }
        // Only gamepad inputs have this field. It is passed on as absent rather than as an empty
        // string, which is what an invalid QVariant would convert to.
        const QVariant eventType = c.fields.value(QStringLiteral("eventType"));
        EXPECT_EQ(gameStreamInputRequiresReliability(
                      c.type, eventType.isValid() ? std::optional(eventType.toString()) : std::nullopt),
                  c.reliable)
            << c.name;
        if (c.reliable) {
            EXPECT_EQ(gameStreamReliableInputTarget(c.type, c.fields), c.target) << c.name;
        }
    }
}

TEST(GameStreamInputEncodingTest, ALongTextIsCutAtTheLastWholeCharacter) {
    const QString ascii(5000, u'x');
    const auto cut = encodeGameStreamInput(Type::Text, {{"text", ascii}});
    ASSERT_TRUE(cut && *cut);
    // One byte of wire code and two of length come before the text, which is cut at 4096 bytes.
    EXPECT_EQ((*cut)->size(), 3 + 4096);
    // The length is that of the cut text: 4096 is 0x1000, written low byte first as 0010.
    EXPECT_EQ((*cut)->mid(1, 2).toHex(), QByteArray("0010"));

    struct Case {
        const char* name;
        QString text;
        qsizetype bytes;
    };
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
    // The limit counts UTF-8 bytes, not characters. After 4095 letters a two-byte character would
    // end at 4097, so it is left out whole and 4095 bytes remain; after 4094 letters it just fits.
    const std::vector<Case> cases = {
        {"two-byte character across the limit", QString(4095, u'a') + QStringLiteral("\u00e9\u00e9"), 4095},
        {"two-byte character ending at the limit", QString(4094, u'a') + QStringLiteral("\u00e9\u00e9"), 4096},
        {"three-byte character across the limit", QString(4094, u'a') + QStringLiteral("\u20ac"), 4094},
        {"four-byte character across the limit", QString(4093, u'a') + emoji, 4093},
        {"within the limit", QString(4092, u'a') + emoji, 4096},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = gameStreamInputTextBytes(c.text);
        EXPECT_EQ(bytes.size(), c.bytes) << c.name;
        // Cutting may only drop the end, never change what stays.
        EXPECT_TRUE(c.text.toUtf8().startsWith(bytes)) << c.name;
        // Decoding replaces a broken sequence with U+FFFD, which encodes to other bytes, so a
        // character cut in half would not survive the round trip.
        EXPECT_TRUE(QString::fromUtf8(bytes).toUtf8() == bytes) << c.name << ": the cut left a broken character";
    }
}

TEST(GameStreamInputEncodingTest, AMissingOrMistypedFieldIsRefused) {
    struct Case {
        const char* name;
        GsInputType type;
        GsInputFields fields;
        QString error;
    };
    // Types are checked without conversion: the text "1" is no number, 1.0 is no integer and 1 is
    // no bool. Modifiers may be left out, as a key down above shows, but if given they must be an
    // integer.
    const std::vector<Case> cases = {
        {"missing", Type::MouseMove, {{"dx", 1}}, QStringLiteral("dy: is required")},
        {"not a number",
         Type::MouseAbsolute,
         {{"x", QStringLiteral("1")}, {"y", 1}},
         QStringLiteral("x: must be a number")},
        {"not finite", Type::MouseMove, {{"dx", std::nan("")}, {"dy", 1}}, QStringLiteral("dx: must be a number")},
        {"button not an integer",
         Type::MouseButton,
         {{"button", 1.0}, {"pressed", true}},
         QStringLiteral("button: must be an integer")},
        {"pressed not a bool",
         Type::MouseButton,
         {{"button", 1}, {"pressed", 1}},
         QStringLiteral("pressed: must be a bool")},
        {"modifiers not an integer",
         Type::KeyDown,
         {{"keyCode", 4}, {"modifiers", true}},
         QStringLiteral("modifiers: must be an integer")},
        {"text not a text", Type::Text, {{"text", 5}}, QStringLiteral("text: must be a text")},
        {"no event type", Type::GamepadState, {{"gamepadId", 1}}, QStringLiteral("eventType: is required")},
        {"axis value missing", Type::GamepadState, gamepad("axis", {{"axis", 1}}),
         QStringLiteral("value: is required")},
    };
    for (const Case& c : cases) {
        const auto encoded = encodeGameStreamInput(c.type, c.fields);
        ASSERT_FALSE(encoded.has_value()) << c.name;
        EXPECT_EQ(encoded.error().kind, GameStreamErrorKind::Argument) << c.name;
        // The message begins with the name of the field at fault, so the caller can tell which one
        // to correct.
        EXPECT_EQ(encoded.error().message, c.error) << c.name;
    }
}

}  // namespace
}  // namespace lumaris::app
