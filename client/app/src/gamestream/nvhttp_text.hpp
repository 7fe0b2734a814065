#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace lumaris::app {

// Host replies are read with simple, case-sensitive text patterns, never a general XML parser;
// element names are taken literally.

// The texts of every `<tag>text</tag>` in order, where the text holds no "<" (and, when
// `nonEmpty`, at least one character).
QStringList nvhttpElementTexts(const QString& xml, const QString& tag, bool nonEmpty = false);
// The first of them.
std::optional<QString> nvhttpElementText(const QString& xml, const QString& tag, bool nonEmpty = false);
// Whether an element of that name opens anywhere, with attributes or self-closing too.
bool nvhttpElementOpens(const QString& xml, const QString& tag);

// A signed decimal integer of ASCII digits that fits 64 bits; nothing for anything else.
std::optional<qint64> parseDecimal(QStringView text);
// An unsigned hexadecimal integer of ASCII digits that fits 63 bits; nothing for anything else.
std::optional<qint64> parseHexadecimal(QStringView text);
// The decimal integer of an optional element when it is above 0 (the text trimmed).
std::optional<qint64> nvhttpPositiveElement(const QString& xml, const QString& tag);

}  // namespace lumaris::app
