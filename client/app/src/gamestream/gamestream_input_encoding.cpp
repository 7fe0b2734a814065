/*
 * Turns an input event's named fields into the bytes of a control input message, and answers how
 * that input is to be delivered. A FieldReader pulls typed values out of the field map and
 * remembers the first error, while a Payload collects their little-endian bytes behind the wire
 * code. The encoders therefore read and append without checking each field, and the public entry
 * point looks at the reader's error once at the end. The delivery helpers work on the same types
 * and fields but build no payload.
 */
#include "gamestream/gamestream_input_encoding.hpp"

#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cmath>

namespace lumaris::app {
namespace {

// Bool, floating-point and text variants are left out, so a `true` or a "5" is refused as an
// integer instead of being converted silently.
bool isIntegerType(int typeId) {
    switch (typeId) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
            return true;
        default:
            return false;
    }
}

// Reads typed fields; the first missing or mistyped one is kept as the error, and every read
// after it answers a zero value.
class FieldReader {
public:
    // Keeps a reference, so the field map must outlive the reader.
    explicit FieldReader(const GsInputFields& fields) : fields_(fields) {}

    const std::optional<GameStreamError>& error() const { return error_; }

    qint64 integer(const char* name) {
        const QVariant value = read(name);
        if (!value.isValid()) return 0;
        if (isIntegerType(value.typeId())) return value.toLongLong();
        fail(name, "must be an integer");
        return 0;
    }
    // An integer or a finite floating-point number.
    double number(const char* name) {
        // NaN and infinities fail here, which lets `clamped` convert its result to an integer
        // without meeting either.
        const QVariant value = read(name);
        if (!value.isValid()) return 0;
        if (isIntegerType(value.typeId())) return static_cast<double>(value.toLongLong());
        const bool floating = value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
        if (floating && std::isfinite(value.toDouble())) return value.toDouble();
        fail(name, "must be a number");
        return 0;
    }
    // Truncated toward zero, then clamped.
    qint64 clamped(const char* name, qint64 lowest, qint64 highest) {
        // For the range 0..255, 300.7 becomes 255 and -1.9 becomes 0; for -32768..32767, -1.9
        // becomes -1.
        return static_cast<qint64>(
            std::clamp(std::trunc(number(name)), static_cast<double>(lowest), static_cast<double>(highest)));
    }
    bool boolean(const char* name) {
        const QVariant value = read(name);
        if (!value.isValid()) return false;
        if (value.typeId() == QMetaType::Bool) return value.toBool();
        fail(name, "must be a bool");
        return false;
    }
    QString text(const char* name) {
        const QVariant value = read(name);
        if (!value.isValid()) return {};
        if (value.typeId() == QMetaType::QString) return value.toString();
        fail(name, "must be a text");
        return QString();
    }
    // Records no error, which is how an optional field is probed before a read that would
    // otherwise demand it.
    bool has(const char* name) const { return fields_.contains(QString::fromLatin1(name)); }

private:
    // Once an error is set this answers an invalid value, and the typed readers return on that
    // before they can call `fail`. That keeps the first error from being overwritten by later
    // ones.
    QVariant read(const char* name) {
        if (error_) return {};
        const QVariant value = fields_.value(QString::fromLatin1(name));
        if (!value.isValid()) fail(name, "is required");
        return value;
    }
    void fail(const char* name, const char* rule) {
        error_ = GameStreamError::argument(QString::fromLatin1(name), QString::fromLatin1(rule));
    }

    const GsInputFields& fields_;
    std::optional<GameStreamError> error_;
};

// Appends numbers little-endian in the width of their type, after the input's wire code.
class Payload {
public:
    explicit Payload(GsInputType type) { bytes_.append(static_cast<char>(wireCode(type))); }

    // The cast keeps the low bits of a value too wide for T: 257 added as a u8 is written as 1.
    // Callers that want saturation clamp before adding.
    template <typename T>
    Payload& add(qint64 value) {
        char little[sizeof(T)];
        qToLittleEndian(static_cast<T>(value), little);
        bytes_.append(little, sizeof(T));
        return *this;
    }
    Payload& add(const QByteArray& bytes) {
        bytes_.append(bytes);
        return *this;
    }
    // Moves the bytes out, so it has to be the last call on a payload.
    QByteArray take() { return std::move(bytes_); }

private:
    QByteArray bytes_;
};

// The comparison is case-sensitive; the number returned is also the event byte on the wire and
// selects which fields follow it.
std::optional<std::uint8_t> gamepadEventKind(const QString& eventType) {
    if (eventType == u"connected") return 0;
    if (eventType == u"disconnected") return 1;
    if (eventType == u"button") return 2;
    if (eventType == u"axis") return 3;
    return std::nullopt;
}

// Writes kind and gamepad number for every event, then button and pressed state for kind 2, or
// axis and value for kind 3. Connecting and disconnecting add nothing more, so their payload is
// three bytes with the wire code.
std::optional<QByteArray> encodeGamepad(FieldReader& read) {
    const QString eventType = read.text("eventType");
    const qint64 gamepad = read.clamped("gamepadId", 0, 255);
    const auto kind = gamepadEventKind(eventType);
    // An unknown event alone yields nothing without an error, but a missing gamepadId still
    // surfaces as one, since the reader keeps it for the caller.
    if (!kind || read.error()) return std::nullopt;
    Payload payload(GsInputType::GamepadState);
    payload.add<std::uint8_t>(*kind).add<std::uint8_t>(gamepad);
    if (*kind == 2)
        payload.add<std::uint8_t>(read.clamped("button", 0, 255)).add<std::uint8_t>(read.boolean("pressed"));
    if (*kind == 3) {
        payload.add<std::uint8_t>(read.clamped("axis", 0, 255));
        const auto value = static_cast<float>(std::clamp(read.number("value"), -1.0, 1.0));
        // The float travels as its 32-bit pattern so that it gets the same little-endian treatment
        // as integers: 1.0 is 0x3F800000, sent as 00 00 80 3F.
        payload.add<std::uint32_t>(std::bit_cast<std::uint32_t>(value));
    }
    return payload.take();
}

// A failed read only puts a zero value into the payload here; the caller discards the result when
// the reader holds an error. Chained reads run left to right, so with both fields missing the
// error names the first.
std::optional<QByteArray> encodeFields(GsInputType type, FieldReader& read) {
    using Type = GsInputType;
    Payload payload(type);
    switch (type) {
        case Type::MouseMove:
        case Type::MouseScroll2D:
            return payload.add<std::int16_t>(read.clamped("dx", -32768, 32767))
                .add<std::int16_t>(read.clamped("dy", -32768, 32767))
                .take();
        case Type::MouseButton:
            return payload.add<std::uint8_t>(read.integer("button")).add<std::uint8_t>(read.boolean("pressed")).take();
        case Type::MouseScroll:
            // The value is limited to a signed byte's range although the field is two bytes wide:
            // 500 is sent as 127, in the bytes 7F 00.
            return payload.add<std::int16_t>(read.clamped("scroll", -128, 127)).take();
        case Type::KeyDown:
        case Type::KeyUp:
            payload.add<std::uint16_t>(read.integer("keyCode"));
            // Modifiers may be absent and then count as 0, but a present value of the wrong type
            // is still an error.
            return payload.add<std::uint16_t>(read.has("modifiers") ? read.integer("modifiers") : 0).take();
        case Type::MouseAbsolute:
            return payload.add<std::uint16_t>(read.clamped("x", 0, 65535))
                .add<std::uint16_t>(read.clamped("y", 0, 65535))
                .take();
        case Type::Text: {
            const QByteArray utf8 = gameStreamInputTextBytes(read.text("text"));
            if (utf8.isEmpty()) return std::nullopt;
            // The length counts UTF-8 bytes, not characters, and the 4096-byte limit keeps it
            // within a u16.
            return payload.add<std::uint16_t>(utf8.size()).add(utf8).take();
        }
        case Type::LockKeys:
            return payload.add<std::uint8_t>(read.integer("states")).add<std::uint8_t>(read.integer("mask")).take();
        case Type::MouseButtonAt:
            payload.add<std::uint8_t>(read.integer("button")).add<std::uint8_t>(read.boolean("pressed"));
            return payload.add<std::uint16_t>(read.clamped("x", 0, 65535))
                .add<std::uint16_t>(read.clamped("y", 0, 65535))
                .take();
        case Type::GamepadState:
            // Builds its own payload with its own wire code; the one started above is dropped.
            return encodeGamepad(read);
    }
    return std::nullopt;
}

}  // namespace

// Enumerators map to their position plus one, so MouseMove is 1 and MouseButtonAt is 10.
// GamepadState would come out as 11 and needs its own case; reordering the enum changes the wire
// codes.
std::uint8_t wireCode(GsInputType type) {
    return type == GsInputType::GamepadState ? 16 : static_cast<std::uint8_t>(static_cast<int>(type) + 1);
}

QByteArray gameStreamInputTextBytes(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= kMaxGameStreamInputTextBytes) return utf8;
    // With 4095 ASCII bytes followed by a two-byte character, byte 4096 is a continuation byte, so
    // the cut moves back to 4095 and the whole character goes.
    qsizetype cut = kMaxGameStreamInputTextBytes;
    // A continuation byte at the cut means the character before it would be split.
    while (cut > 0 && (static_cast<std::uint8_t>(utf8[cut]) & 0xC0) == 0x80) --cut;
    utf8.truncate(cut);
    return utf8;
}

std::expected<std::optional<QByteArray>, GameStreamError> encodeGameStreamInput(GsInputType type,
                                                                                const GsInputFields& fields) {
    FieldReader read(fields);
    auto encoded = encodeFields(type, read);
    // Checked before the result is used, because a failed read can leave either a payload with
    // zeros in it or nothing at all.
    if (read.error()) return std::unexpected(*read.error());
    return encoded;
}

bool gameStreamInputRequiresReliability(GsInputType type, const std::optional<QString>& eventType) {
    switch (type) {
        case GsInputType::MouseMove:
        case GsInputType::MouseAbsolute:
            return false;
        case GsInputType::GamepadState:
            // An absent event type differs from "axis" too, so it counts as reliable.
            return eventType != u"axis";
        default:
            return true;
    }
}

// Press and release share one target, so a release can supersede the press before it. Text,
// scrolling and lock keys have none.
std::optional<QString> gameStreamReliableInputTarget(GsInputType type, const GsInputFields& fields) {
    FieldReader read(fields);
    switch (type) {
        case GsInputType::MouseButton:
        case GsInputType::MouseButtonAt:
            return QStringLiteral("mouse:%1").arg(read.integer("button"));
        case GsInputType::KeyDown:
        case GsInputType::KeyUp:
            return QStringLiteral("key:%1").arg(read.integer("keyCode"));
        case GsInputType::GamepadState:
            // A missing or mistyped event type reads as an empty text and so also ends here.
            if (read.text("eventType") != u"button") return std::nullopt;
            return QStringLiteral("gamepad:%1:%2")
                .arg(read.clamped("gamepadId", 0, 255))
                .arg(read.clamped("button", 0, 255));
        default:
            return std::nullopt;
    }
}

}  // namespace lumaris::app
