/*
 * Serves listing, lookup, removal, renaming and PIN setting for devices. Each handler first
 * resolves the authorization header to a user and answers 401 if there is none, then splits the
 * path into segments, whose number and values choose the operation. The devices themselves live in
 * the AccountRegistry, which must outlive the router.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include "api_areas.hpp"

// The account's device directory. Device ids are single path segments, percent-decoded one by one,
// so that an id may hold any character.
namespace lumaris::dev_service {
namespace {

const QString kDevicesPrefix = QStringLiteral("/api/devices/");

// The segments after "/api/devices/", each decoded.
QStringList deviceSegments(const HttpRequest& request) {
    QStringList segments;
    // Splitting comes before decoding, so an encoded slash stays inside its segment:
    // "/api/devices/a%2Fb/name" gives "a/b" and "name". With nothing after the prefix the result
    // is one empty segment, not an empty list.
    for (const QByteArray& segment : request.rawPath.sliced(kDevicesPrefix.size()).split('/')) {
        segments << QUrl::fromPercentEncoding(segment);
    }
    return segments;
}

HttpResponse unauthorized() {
    return errorResponse(401, QStringLiteral("Invalid or expired token"));
}

HttpResponse deviceNotFound() {
    return errorResponse(404, QStringLiteral("Device not found"));
}

HttpResponse success() {
    return jsonResponse(200, QJsonObject{{QStringLiteral("success"), true}});
}

// Expects exactly two segments, the second being "name" or "pin", as the POST handler ensures;
// whatever is not "name" is treated as a PIN change. The device is edited in place through the
// registry's pointer, and only after the new value has passed its check.
HttpResponse changeDevice(AccountRegistry& accounts, const DevUser& user, const QStringList& segments,
                          const QJsonObject& body) {
    DevDevice* device = accounts.ownedDevice(user.id, segments[0]);
    if (device == nullptr) return deviceNotFound();
    if (segments[1] == u"name") {
        // A missing or non-text name reads as empty, and one made only of spaces is trimmed to
        // empty, so both get the 400.
        const QString name = body.value(u"name").toString().trimmed();
        if (name.isEmpty()) return errorResponse(400, QStringLiteral("A name is required"));
        device->displayName = name;
        return jsonResponse(200, device->toJson());
    }
    const QString pin = body.value(u"pin").toString();
    // The explicit range admits ASCII digits only, where QChar::isDigit would also take digits of
    // other scripts. The empty check is needed because all_of holds for an empty string. The PIN
    // stays text, so "0042" keeps its zeros.
    if (pin.isEmpty() || !std::ranges::all_of(pin, [](QChar c) { return c >= u'0' && c <= u'9'; })) {
        return errorResponse(400, QStringLiteral("A PIN is made of digits"));
    }
    device->pin = pin;
    device->hasPin = true;
    return success();
}

}  // namespace

void registerDevicesApi(Router& router, AccountRegistry& accounts) {
    router.add("GET", QStringLiteral("/api/devices"), [&accounts](const HttpRequest& request) {
        const auto user = accounts.userForAuthorization(request.header("authorization"));
        if (!user) return unauthorized();
        QJsonArray devices;
        for (const DevDevice& device : accounts.devicesOf(user->id)) devices.append(device.toJson());
        // The list is a bare JSON array; status 200 and the JSON content type are the defaults of
        // HttpResponse.
        return HttpResponse{.body = QJsonDocument(devices).toJson(QJsonDocument::Compact)};
    });
    router.addPrefix("GET", kDevicesPrefix, [&accounts](const HttpRequest& request) {
        const auto user = accounts.userForAuthorization(request.header("authorization"));
        if (!user) return unauthorized();
        const QStringList segments = deviceSegments(request);
        // "/api/devices/access/<id>" looks a device up by access id, without passing the user's id
        // as the lookup below does. A lone "access" segment is still taken as a device id.
        if (segments.size() == 2 && segments[0] == u"access") {
            const auto device = accounts.deviceByAccessId(segments[1]);
            return device ? jsonResponse(200, device->toJson()) : deviceNotFound();
        }
        const DevDevice* device = segments.size() == 1 ? accounts.ownedDevice(user->id, segments[0]) : nullptr;
        return device != nullptr ? jsonResponse(200, device->toJson()) : deviceNotFound();
    });
    router.addPrefix("DELETE", kDevicesPrefix, [&accounts](const HttpRequest& request) {
        const auto user = accounts.userForAuthorization(request.header("authorization"));
        if (!user) return unauthorized();
        const QStringList segments = deviceSegments(request);
        // The segment count is tested first, so a longer path such as "/api/devices/x/name" never
        // removes device x.
        if (segments.size() != 1 || !accounts.removeDevice(user->id, segments[0])) return deviceNotFound();
        return success();
    });
    router.addPrefix("POST", kDevicesPrefix, [&accounts](const HttpRequest& request) {
        const auto user = accounts.userForAuthorization(request.header("authorization"));
        if (!user) return unauthorized();
        const QStringList segments = deviceSegments(request);
        // Guards the indexing in changeDevice, which reads segments[0] and segments[1] without
        // checking.
        if (segments.size() != 2 || (segments[1] != u"name" && segments[1] != u"pin")) {
            return errorResponse(404, QStringLiteral("Not found"));
        }
        return changeDevice(accounts, *user, segments, QJsonDocument::fromJson(request.body).object());
    });
}

}  // namespace lumaris::dev_service
