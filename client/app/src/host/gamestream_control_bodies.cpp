/*
 * Builds the XML answers to relayed NVHTTP requests by filling numbered placeholders, without an
 * XML writer. Both error answers go through one helper and differ in status code and fixed text,
 * while the monitors answer reports status 200.
 */
#include "host/gamestream_control_bodies.hpp"

namespace lumaris::app {
namespace {

QString xmlDeclaration() {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
}

QString controlErrorBody(int statusCode, QStringView error) {
    return xmlDeclaration() +
           QStringLiteral("<root status_code=\"%1\"><error>%2</error></root>").arg(statusCode).arg(error);
}

}  // namespace

QString gameStreamControlUnavailableBody(int statusCode) {
    return controlErrorBody(statusCode, u"GameStream control request unavailable");
}

QString gameStreamControlTooLargeBody() {
    return controlErrorBody(502, u"GameStream control response was too large");
}

QString gameStreamMonitorsBody(int count, int index, const std::optional<GameStreamDisplaySelection>& selection) {
    QString monitors = QStringLiteral("<monitors count=\"%1\" index=\"%2\"").arg(count).arg(index);
    if (selection) {
        monitors += QStringLiteral(" display_id=\"%1\" width=\"%2\" height=\"%3\"")
                        .arg(selection->displayId)
                        .arg(selection->width)
                        .arg(selection->height);
    }
    // The monitors element is still open at this point so that the optional display attributes
    // could be added to it; the trailing text closes it and then the root.
    return xmlDeclaration() + QStringLiteral("<root status_code=\"200\">") + monitors + QStringLiteral("/></root>");
}

}  // namespace lumaris::app
