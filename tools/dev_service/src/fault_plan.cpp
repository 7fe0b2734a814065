/*
 * Turns JSON into scripted faults and hands them out to matching requests. Faults are searched in
 * the order they were added, so an earlier one hides a later one for the same method and path
 * until it is used up.
 */
#include "fault_plan.hpp"

#include <QJsonDocument>

namespace lumaris::dev_service {

std::optional<Fault> Fault::fromJson(const QJsonObject& json) {
    Fault fault;
    fault.method = json.value(u"method").toString().toLatin1();
    fault.path = json.value(u"path").toString();
    if (fault.method.isEmpty() || !fault.path.startsWith(u'/')) return std::nullopt;
    if (json.contains(u"status")) fault.status = json.value(u"status").toInt();
    const QJsonValue body = json.value(u"body");
    // An object is sent as compact JSON and text as it stands; any other kind of value gives an
    // empty body.
    fault.body =
        body.isObject() ? QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact) : body.toString().toUtf8();
    const QJsonObject headers = json.value(u"headers").toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        fault.headers.append({it.key().toLatin1(), it.value().toString().toUtf8()});
    }
    fault.delay = std::chrono::milliseconds(json.value(u"delay_ms").toInteger());
    if (json.contains(u"times")) fault.times = json.value(u"times").toInt();
    return fault;
}

void FaultPlan::add(Fault fault) {
    faults_.push_back(std::move(fault));
}

void FaultPlan::clear() {
    faults_.clear();
}

std::optional<Fault> FaultPlan::take(const HttpRequest& request) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // Both must match exactly, including the case of the method; the path is the decoded one,
        // without the query.
        if (it->method != request.method || it->path != request.path) continue;
        Fault fault = *it;
        // With `times` 2, the first match leaves 1 and the second reaches 0 and removes the fault.
        // A count of 0 or less still applies once. The copy above is what survives the erase.
        if (it->times && --*it->times <= 0) faults_.erase(it);
        return fault;
    }
    return std::nullopt;
}

}  // namespace lumaris::dev_service
