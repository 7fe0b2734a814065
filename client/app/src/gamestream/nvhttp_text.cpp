/*
 * Pulls element texts and integers out of host replies with regular expressions and hand-written
 * digit parsing. The element functions return the captured text untrimmed, so callers that want a
 * number trim it first, as nvhttpPositiveElement() does. A missing element and an unusable number
 * both come back from there as an empty optional and cannot be told apart.
 */
#include "gamestream/nvhttp_text.hpp"

#include <QRegularExpression>

#include <limits>

namespace lumaris::app {
namespace {

std::optional<qint64> parseDigits(QStringView digits, int base) {
    if (digits.isEmpty()) return std::nullopt;
    qint64 value = 0;
    for (const QChar character : digits) {
        const int digit = character >= u'0' && character <= u'9'                 ? character.unicode() - u'0'
                          : base == 16 && character >= u'a' && character <= u'f' ? character.unicode() - u'a' + 10
                          : base == 16 && character >= u'A' && character <= u'F' ? character.unicode() - u'A' + 10
                                                                                 : -1;
        if (digit < 0) return std::nullopt;
        // Tested before multiplying, so value never overflows: at 922337203685477580 in base 10 a
        // next digit of 7 still fits, while 8 is refused.
        if (value > (std::numeric_limits<qint64>::max() - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

}  // namespace

QStringList nvhttpElementTexts(const QString& xml, const QString& tag, bool nonEmpty) {
    const QString name = QRegularExpression::escape(tag);
    // The tag must be bare: an element with attributes or a self-closing one gives no text here,
    // though nvhttpElementOpens() finds it.
    const QRegularExpression pattern(
        QStringLiteral("<%1>([^<]%2)</%1>").arg(name, nonEmpty ? QStringLiteral("+") : QStringLiteral("*")));
    QStringList texts;
    for (auto matches = pattern.globalMatch(xml); matches.hasNext();) texts.append(matches.next().captured(1));
    return texts;
}

std::optional<QString> nvhttpElementText(const QString& xml, const QString& tag, bool nonEmpty) {
    const QStringList texts = nvhttpElementTexts(xml, tag, nonEmpty);
    if (texts.isEmpty()) return std::nullopt;
    return texts.first();
}

bool nvhttpElementOpens(const QString& xml, const QString& tag) {
    // "/" beside white space, so that a self-closing element counts as present.
    const QRegularExpression pattern(QStringLiteral("<%1(?:[\\s/][^>]*)?>").arg(QRegularExpression::escape(tag)));
    return pattern.match(xml).hasMatch();
}

std::optional<qint64> parseDecimal(QStringView text) {
    if (text.startsWith(u'-')) {
        // The magnitude is parsed as a positive number, so the lowest 64-bit value, whose
        // magnitude does not fit, is refused.
        const auto magnitude = parseDigits(text.mid(1), 10);
        if (!magnitude) return std::nullopt;
        return -*magnitude;
    }
    return parseDigits(text.startsWith(u'+') ? text.mid(1) : text, 10);
}

std::optional<qint64> parseHexadecimal(QStringView text) {
    return parseDigits(text, 16);
}

std::optional<qint64> nvhttpPositiveElement(const QString& xml, const QString& tag) {
    const auto text = nvhttpElementText(xml, tag);
    const auto value = text ? parseDecimal(text->trimmed()) : std::nullopt;
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

}  // namespace lumaris::app
