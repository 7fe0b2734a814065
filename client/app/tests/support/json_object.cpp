/*
 * Parses JSON text; a syntax error or a top level other than an object is a non-fatal test failure
 * that quotes the text, and the caller then gets an empty object.
 */
#include "json_object.hpp"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace lumaris::app::testing {

QJsonObject jsonObject(const QByteArray& text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << ": " << text.toStdString();
    EXPECT_TRUE(document.isObject()) << text.toStdString();
    return document.object();
}

}  // namespace lumaris::app::testing
