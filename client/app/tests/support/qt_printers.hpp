/*
 * Prints QString and QStringList for GoogleTest, which finds these global overloads by
 * argument-dependent lookup beside Qt's own global types.
 */
#pragma once

#include <QString>
#include <QStringList>

#include <ostream>

// Readable Qt values in GoogleTest failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << "{\n";
    for (const QString& text : list) *out << "  \"" << text.toStdString() << "\"\n";
    *out << '}';
}
