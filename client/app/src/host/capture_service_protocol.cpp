/*
 * Translates between JSON messages of the capture service and the application's records. Outgoing
 * commands become a JSON value that frame() prefixes with its length. An incoming body is parsed,
 * its kind is picked from a fixed table, and the kind's fields are read through Fields, which
 * checks types, into Reader, which stores values and remembers the first error. One badly typed
 * field therefore refuses the whole body. The frame check is a separate step for the caller, since
 * it depends on whether capture is running.
 */
#include "host/capture_service_protocol.hpp"

#include <QtEndian>

#include <limits>

namespace lumaris::app {
namespace {

using Json = nlohmann::json;
using Decoded = DecodedCaptureServiceResponse;

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Typed reads of one kind's fields: absent or null gives nothing, a value of another type fails
// the whole decode with a text naming the key.
class Fields {
public:
    // Keeps only a reference, so the JSON object must outlive this reader; the object is the
    // parsed document or a part of it.
    explicit Fields(const Json& object) : object_(object) {}

    std::expected<std::optional<std::int64_t>, QString> integer(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        // The parser stores non-negative integers as unsigned, so this is the usual path. The
        // range check refuses 9223372036854775808, which would otherwise turn negative in the
        // cast.
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return wrong(key);
            return static_cast<std::int64_t>(number);
        }
        if (value->is_number_integer()) return value->get<std::int64_t>();
        // Floats end here too: 5.0 is refused by this method, while truncated() takes it as 5.
        return wrong(key);
    }
    // Any number, truncated towards zero.
    std::expected<std::optional<std::int64_t>, QString> truncated(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_number()) return wrong(key);
        if (value->is_number_float()) {
            const auto number = truncatedInteger(value->get<double>());
            // A float for which the helper gives no integer counts as a wrong type and does not
            // become a default value.
            if (!number) return wrong(key);
            return *number;
        }
        return integer(key);
    }
    std::expected<std::optional<bool>, QString> flag(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_boolean()) return wrong(key);
        return value->get<bool>();
    }
    std::expected<std::optional<QString>, QString> string(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) return wrong(key);
        return text(value->get_ref<const std::string&>());
    }
    std::expected<std::optional<QStringList>, QString> strings(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_array()) return wrong(key);
        QStringList list;
        for (const Json& element : *value) {
            // One element that is not a string fails the whole list; no shortened list is
            // returned.
            if (!element.is_string()) return wrong(key);
            list.append(text(element.get_ref<const std::string&>()));
        }
        return list;
    }
    const Json* find(const char* key) const {
        const auto found = object_.find(key);
        // Merges a missing key and an explicit null into nullptr, which the typed reads report as
        // an empty optional. The pointer refers into the parsed document and is valid only as long
        // as that is.
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }

    static std::unexpected<QString> wrong(const char* key) {
        return std::unexpected(QStringLiteral("field %1 has the wrong type").arg(QLatin1String(key)));
    }

private:
    const Json& object_;
};

// Stores a field read into `slot`, or keeps the first failure.
class Reader {
public:
    template <typename T>
    void operator()(std::optional<T>& slot, std::expected<std::optional<T>, QString> read) {
        // On failure the slot keeps what it held before. Reading goes on with the next field, so
        // callers have to look at error() once at the end.
        if (!read) return fail(read.error());
        slot = std::move(*read);
    }
    // A field whose type is checked but whose value is not kept.
    template <typename T>
    void check(std::expected<std::optional<T>, QString> read) {
        // Goes through the same path as a stored field, so a wrong type in an unused field still
        // refuses the message.
        std::optional<T> ignored;
        (*this)(ignored, std::move(read));
    }
    void fail(QString error) {
        // Later failures are dropped: if both width and height are badly typed, the error names
        // width, which is read first.
        if (!error_) error_ = std::move(error);
    }
    const std::optional<QString>& error() const { return error_; }

private:
    std::optional<QString> error_;
};

// A missing or null list gives an empty one, but an element that is not an object, or has a badly
// typed field, fails the whole list.
std::expected<QList<ViewerInfo>, QString> readViewers(const Fields& fields) {
    QList<ViewerInfo> viewers;
    const Json* list = fields.find("viewers");
    if (list == nullptr) return viewers;
    if (!list->is_array()) return Fields::wrong("viewers");
    for (const Json& element : *list) {
        if (!element.is_object()) return Fields::wrong("viewers");
        const Fields viewer(element);
        // Each viewer gets its own Reader, and its error is returned before the entry is appended.
        Reader read;
        std::optional<QString> id;
        std::optional<QString> name;
        std::optional<bool> connected;
        std::optional<std::int64_t> connectedSecs;
        read(id, viewer.string("id"));
        read(name, viewer.string("name"));
        read(connected, viewer.flag("connected"));
        read(connectedSecs, viewer.truncated("connected_secs"));
        if (read.error()) return std::unexpected(*read.error());
        // Absent fields fall back to an empty string, false or 0, so {"id":"a"} becomes a viewer
        // that is not connected, with 0 seconds.
        viewers.append({.id = id.value_or(QString()),
                        .name = name.value_or(QString()),
                        .connected = connected.value_or(false),
                        .connectedSecs = connectedSecs.value_or(0)});
    }
    return viewers;
}

void readGameStreamStarted(const Fields& fields, CaptureResponse& response, Reader& read) {
    // The kind itself says that the stream runs; no field carries it. The same holds for
    // `connected` in AlwaysOnStarted.
    response.gameStreamRunning = true;
    // Without this object the three candidate lists stay unset, which differs from lists that are
    // present but empty.
    if (const Json* candidates = fields.find("udp_candidates")) {
        if (!candidates->is_object()) {
            read.fail(Fields::wrong("udp_candidates").error());
        } else {
            const Fields channels(*candidates);
            read(response.videoCandidates, channels.strings("video"));
            read(response.audioCandidates, channels.strings("audio"));
            read(response.controlCandidates, channels.strings("control"));
        }
    }
    read(response.localIp, fields.string("local_ip"));
    read(response.port, fields.integer("port"));
    read(response.certificateSha256, fields.string("certificate_sha256"));
    read(response.addresses, fields.strings("addresses"));
    read(response.registrationGeneration, fields.truncated("registration_generation"));
}

// The fields of the object kind `kind`, one of kObjectKinds.
void readKind(const std::string& kind, const Fields& fields, Decoded& decoded, Reader& read) {
    CaptureResponse& response = decoded.response;
    // Set for each kind up front; the Error branch turns it back to false.
    response.success = true;
    if (kind == "CaptureStarted") {
        // Only reported here; the decoder holds no state, so applying the change is up to the
        // caller.
        decoded.capturing = Decoded::Capturing::Started;
        read(response.width, fields.integer("width"));
        read(response.height, fields.integer("height"));
    } else if (kind == "Frame") {
        read(response.width, fields.integer("width"));
        read(response.height, fields.integer("height"));
        // Stride together with height is what isFrameHeader() tests. Status also fills width and
        // height but no stride, so it is not mistaken for a frame.
        read(response.stride, fields.integer("stride"));
        read.check(fields.integer("timestamp_us"));
        read(response.dataLength, fields.integer("data_len"));
    } else if (kind == "Status") {
        // Checked but not stored, and `capturing` stays Unchanged: a Status reply does not alter
        // the capture state. Only CaptureStarted and CaptureStopped do.
        read.check(fields.flag("capturing"));
        read(response.width, fields.integer("width"));
        read(response.height, fields.integer("height"));
    } else if (kind == "WebRtcStatus") {
        read(response.connected, fields.flag("connected"));
        read(response.viewerConnected, fields.flag("viewer_connected"));
        read(response.connectionCode, fields.string("connection_code"));
        read(response.deviceId, fields.string("device_id"));
        read(response.registrationState, fields.string("registration_state"));
        read(response.registrationError, fields.string("registration_error"));
    } else if (kind == "AlwaysOnStarted") {
        response.connected = true;
        read(response.deviceId, fields.string("device_id"));
    } else if (kind == "StoredIdentity") {
        // The signaling URL, refresh token and device name are checked for type and then dropped;
        // only the access token and device id reach the response.
        read.check(fields.string("signaling_url"));
        read(response.accessToken, fields.string("access_token"));
        read.check(fields.string("refresh_token"));
        read.check(fields.string("device_name"));
        read(response.deviceId, fields.string("device_id"));
    } else if (kind == "Error") {
        response.success = false;
        read(response.error, fields.string("message"));
    } else if (kind == "GameStreamStarted") {
        readGameStreamStarted(fields, response, read);
    } else if (kind == "GameStreamStatus") {
        read(response.gameStreamRunning, fields.flag("running"));
        read(response.localIp, fields.string("local_ip"));
        read(response.pairedClients, fields.strings("paired_clients"));
        read.check(fields.string("active_session"));
        read(response.certificateSha256, fields.string("certificate_sha256"));
    } else if (kind == "GameStreamClientAuthorized") {
        read(response.deviceId, fields.string("client_id"));
        read(response.hostId, fields.string("host_id"));
        read(response.launchToken, fields.string("launch_token"));
        read(response.expiresAtMs, fields.integer("expires_at_ms"));
    } else if (kind == "GameStreamControlResult") {
        read(response.statusCode, fields.truncated("status_code"));
        read(response.body, fields.string("body"));
    } else if (kind == "Viewers") {
        auto viewers = readViewers(fields);
        if (!viewers) {
            read.fail(viewers.error());
        } else {
            response.viewers = std::move(*viewers);
        }
    }
}

// The object kinds in the order they are looked for: the first key present decides.
constexpr const char* kObjectKinds[] = {
    "CaptureStarted",
    "Frame",
    "Status",
    "WebRtcStatus",
    "AlwaysOnStarted",
    "StoredIdentity",
    "Error",
    "GameStreamStarted",
    "GameStreamStatus",
    "GameStreamClientAuthorized",
    "GameStreamControlResult",
    "Viewers",
};

// Names not listed here, known or not, give a plain success without further fields.
Decoded decodeBareName(const std::string& name) {
    Decoded decoded{.response = CaptureResponse::succeeded()};
    if (name == "CaptureStopped") {
        decoded.capturing = Decoded::Capturing::Stopped;
    } else if (name == "WebRtcStarted" || name == "WebRtcStopped") {
        decoded.response.connected = name == "WebRtcStarted";
    } else if (name == "GameStreamStopped") {
        decoded.response.gameStreamRunning = false;
    }
    return decoded;
}

QString nullable(const std::optional<std::int64_t>& value) {
    return value ? QString::number(*value) : QStringLiteral("null");
}

}  // namespace

CaptureServiceCommand CaptureServiceCommand::withFields(const char* kind, nlohmann::ordered_json fields) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // The kind is the single outer key, giving for example {"KickViewer":{"viewer_id":"7"}}.
    json[kind] = std::move(fields);
    return {kind, std::move(json)};
}

CaptureServiceCommand CaptureServiceCommand::kickViewer(const QString& viewerId) {
    return withFields("KickViewer", {{"viewer_id", viewerId.toStdString()}});
}

CaptureServiceCommand CaptureServiceCommand::setWebRtcCodec(const QString& codec) {
    return withFields("SetWebRtcCodec", {{"codec", codec.toStdString()}});
}

// All four arguments have the same type, and the client's startAlwaysOn takes them in a different
// order, so the compiler would not notice a swap.
CaptureServiceCommand CaptureServiceCommand::startAlwaysOn(const QString& signalingUrl, const QString& accessToken,
                                                           const QString& refreshToken, const QString& deviceName) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["signaling_url"] = signalingUrl.toStdString();
    fields["access_token"] = accessToken.toStdString();
    fields["refresh_token"] = refreshToken.toStdString();
    fields["device_name"] = deviceName.toStdString();
    return withFields("StartAlwaysOn", std::move(fields));
}

std::chrono::milliseconds CaptureServiceCommand::timeLimit() const {
    const bool startsWorker =
        json_.is_object() && (kind_ == "StartGameStream" || kind_ == "StartWebRtc" || kind_ == "StartAlwaysOn");
    return startsWorker ? std::chrono::seconds(45) : std::chrono::seconds(5);
}

QByteArray CaptureServiceCommand::frame() const {
    const std::string body = json_.dump();
    QByteArray framed(4, Qt::Uninitialized);
    // Counts bytes of UTF-8, not characters, and leaves out the prefix itself: the body
    // "ListViewers" with its quotes is 13 bytes, so the prefix is 0D 00 00 00.
    qToLittleEndian(static_cast<quint32>(body.size()), framed.data());
    framed.append(body.data(), static_cast<qsizetype>(body.size()));
    return framed;
}

std::expected<DecodedCaptureServiceResponse, QString> decodeCaptureServiceResponse(QByteArrayView body) {
    Json json;
    try {
        // The parser refuses ill-formed UTF-8 inside strings, and anything but JSON outside them.
        json = Json::parse(body.begin(), body.end());
    } catch (const Json::exception& error) {
        return std::unexpected(QString::fromUtf8(error.what()));
    }
    if (json.is_string()) return decodeBareName(json.get_ref<const std::string&>());
    Decoded decoded{.response = CaptureResponse::succeeded()};
    // Valid JSON that is neither string nor object, such as 7 or [], is a success without fields,
    // as is an object with no known kind.
    if (!json.is_object()) return decoded;
    // Table order decides, not the order in the body: with both Error and Status present, Status
    // is read and Error ignored.
    for (const char* kind : kObjectKinds) {
        const auto value = json.find(kind);
        if (value == json.end()) continue;
        // A known kind must hold an object, so {"Status":null} is refused although null is
        // accepted for single fields.
        if (!value->is_object()) {
            return std::unexpected(QStringLiteral("%1 is not an object").arg(QLatin1String(kind)));
        }
        Reader read;
        readKind(kind, Fields(*value), decoded, read);
        // The partly filled record is discarded here, so callers never see half a message.
        if (read.error()) return std::unexpected(*read.error());
        return decoded;
    }
    return decoded;
}

std::optional<QString> captureServiceFrameRejection(const CaptureResponse& header, bool capturing) {
    const auto side = [](const std::optional<std::int64_t>& value) {
        return value && *value >= 1 && *value <= kMaxCaptureServiceFrameSide;
    };
    // A missing value fails like one out of range. The upper bound on the data length also lets it
    // fit the 32-bit count that skipFrameData() takes.
    const bool accepted = capturing && side(header.width) && side(header.height) && header.stride &&
                          *header.stride >= 1 && header.dataLength && *header.dataLength >= 1 &&
                          *header.dataLength <= kMaxCaptureServiceFrameLength;
    if (accepted) return std::nullopt;
    return QStringLiteral("Rejected unsolicited or invalid IPC frame (%1x%2, stride=%3, dataLength=%4, capturing=%5)")
        .arg(nullable(header.width), nullable(header.height), nullable(header.stride), nullable(header.dataLength),
             capturing ? QStringLiteral("true") : QStringLiteral("false"));
}

}  // namespace lumaris::app
