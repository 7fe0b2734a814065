/*
 * Turns typed calls into messages on the host channel and the replies back into result records.
 * Commands other than probe and stop pass through invokeResponse, which adds the ABI version and
 * hands a copy of the channel to a coroutine that sends, waits and decodes. The probe has its own
 * coroutine because it yields a readiness record, and stop reports through a callback. Failed
 * calls and malformed replies come back as records with an error text. Decoding looks at types,
 * not at whether values are in range.
 */
#include "host/gamestream_host_endpoint.hpp"

namespace lumaris::app {
namespace {

engine::Value text(const QString& value) {
    return engine::Value(value.toStdString());
}

std::optional<QString> textField(const engine::Value& map, std::string_view key) {
    const std::string* value = map.get(key).asString();
    return value != nullptr ? std::optional(QString::fromStdString(*value)) : std::nullopt;
}

std::optional<std::int64_t> integerField(const engine::Value& map, std::string_view key) {
    return map.get(key).asInt64();
}

// Only a list whose every element is text.
std::optional<QStringList> textListField(const engine::Value& map, std::string_view key) {
    const engine::ValueList* list = map.get(key).asList();
    if (list == nullptr) return std::nullopt;
    QStringList texts;
    for (const auto& element : *list) {
        const std::string* value = element.asString();
        // One element of another type discards the whole list, so no list comes back with entries
        // silently missing. An empty list stays distinct from nullopt: for "paired_clients" that
        // separates no viewers from no usable answer.
        if (value == nullptr) return std::nullopt;
        texts.append(QString::fromStdString(*value));
    }
    return texts;
}

QString failureText(const engine::MethodResult& result, std::string_view method) {
    return QString::fromStdString(result.failureText(method, MethodChannelMacOSGameStreamHostEndpoint::kChannelName));
}

// Takes its parameters by value because they must live in the coroutine frame while it is
// suspended; references could dangle once the caller has returned. The method name is needed again
// after the wait, for the failure text.
QCoro::Task<CaptureResponse> invokeAndDecode(engine::MethodChannel channel, std::string method,
                                             engine::ValueMap arguments) {
    const auto result = co_await channel.invoke(method, std::move(arguments));
    co_return decodeHostResponse(method, result);
}

// Made outside the coroutine: g++ 12 cannot keep an initializer list in a coroutine frame.
engine::ValueMap abiArguments() {
    return {{"abi_version", 2}};
}

QCoro::Task<MacOSGameStreamHostReadiness> probeAndDecode(engine::MethodChannel channel) {
    co_return decodeReadiness(co_await channel.invoke("probe", abiArguments()));
}

}  // namespace

CaptureResponse decodeHostResponse(std::string_view method, const engine::MethodResult& result) {
    if (!result.isSuccess()) return CaptureResponse::failure(failureText(result, method));
    const engine::Value& answer = result.value();
    // A false "success" is a proper refusal and is decoded further, along with its error; a
    // missing or non-boolean one makes the reply malformed.
    const std::optional<bool> success = answer.get("success").asBool();
    if (!answer.isMap() || !success) {
        return CaptureResponse::failure(
            QStringLiteral("Malformed macOS GameStream %1 response")
                .arg(QString::fromUtf8(method.data(), static_cast<qsizetype>(method.size()))));
    }
    const engine::Value& candidates = answer.get("udp_candidates");
    // Read as a double and then cut to an integer, unlike the other whole numbers, which are read
    // as integers directly.
    const std::optional<double> generation = answer.get("registration_generation").asNumber();
    // Designated initializers must follow the order in which CaptureResponse declares its fields,
    // so a new field has to go in at its declared place.
    return {
        .success = *success,
        .error = textField(answer, "error"),
        .width = integerField(answer, "width"),
        .height = integerField(answer, "height"),
        .gameStreamRunning = answer.get("running").asBool(),
        .localIp = textField(answer, "local_ip"),
        .certificateSha256 = textField(answer, "certificate_sha256"),
        .port = integerField(answer, "port"),
        .addresses = textListField(answer, "addresses"),
        .videoCandidates = textListField(candidates, "video"),
        .audioCandidates = textListField(candidates, "audio"),
        .controlCandidates = textListField(candidates, "control"),
        .registrationGeneration = generation ? truncatedInteger(*generation) : std::nullopt,
        .pairedClients = textListField(answer, "paired_clients"),
        .launchToken = textField(answer, "launch_token"),
        .hostId = textField(answer, "host_id"),
        .expiresAtMs = integerField(answer, "expires_at_ms"),
        .statusCode = integerField(answer, "status_code"),
        .body = textField(answer, "body"),
    };
}

MacOSGameStreamHostReadiness decodeReadiness(const engine::MethodResult& result) {
    if (!result.isSuccess()) return MacOSGameStreamHostReadiness::unavailable(failureText(result, "probe"));
    return MacOSGameStreamHostReadiness::fromWire(result.value());
}

MethodChannelMacOSGameStreamHostEndpoint::MethodChannelMacOSGameStreamHostEndpoint(engine::BinaryMessenger messenger)
    : channel_(kChannelName, std::move(messenger)) {}

QCoro::Task<MacOSGameStreamHostReadiness> MethodChannelMacOSGameStreamHostEndpoint::probe() const {
    return probeAndDecode(channel_);
}

QCoro::Task<CaptureResponse> MethodChannelMacOSGameStreamHostEndpoint::start(const QString& serverName) const {
    // The name is converted to a Value before the coroutine starts, so the caller's string need
    // not outlive this call.
    return invokeResponse("start", {{"server_name", text(serverName)}});
}

QCoro::Task<CaptureResponse> MethodChannelMacOSGameStreamHostEndpoint::snapshot() const {
    return invokeResponse("snapshot");
}

QCoro::Task<CaptureResponse> MethodChannelMacOSGameStreamHostEndpoint::sessionSnapshot() const {
    return invokeResponse("session_snapshot");
}

void MethodChannelMacOSGameStreamHostEndpoint::stop(std::function<void(CaptureResponse)> onAnswer) const {
    // The callback captures `onAnswer` but not `this`, so the endpoint may be gone when the answer
    // arrives.
    channel_.invokeMethod("stop", abiArguments(), [onAnswer = std::move(onAnswer)](engine::MethodResult result) {
        onAnswer(decodeHostResponse("stop", result));
    });
}

QCoro::Task<CaptureResponse> MethodChannelMacOSGameStreamHostEndpoint::authorize(const QString& viewerId,
                                                                                 const QString& hostId,
                                                                                 bool captureCursor) const {
    return invokeResponse(
        "authorize", {{"viewer_id", text(viewerId)}, {"host_id", text(hostId)}, {"capture_cursor", captureCursor}});
}

QCoro::Task<CaptureResponse> MethodChannelMacOSGameStreamHostEndpoint::revoke(const QString& viewerId) const {
    return invokeResponse("revoke", {{"viewer_id", text(viewerId)}});
}

QCoro::Task<CaptureResponse> MethodChannelMacOSGameStreamHostEndpoint::control(const QString& viewerId,
                                                                               const QString& path,
                                                                               const ControlQuery& query) const {
    engine::ValueMap entries;
    // Values go out as text even when they look like numbers, so "007" keeps its zeros.
    for (const auto& [key, value] : query) entries.set(text(key), text(value));
    return invokeResponse("control", {{"viewer_id", text(viewerId)}, {"path", text(path)}, {"query", entries}});
}

QCoro::Task<CaptureResponse> MethodChannelMacOSGameStreamHostEndpoint::setDisplay(
    const QString& viewerId, std::int64_t displayId, const std::optional<QString>& launchToken) const {
    engine::ValueMap arguments{{"viewer_id", text(viewerId)}, {"display_id", displayId}};
    // Without a token the key is left out rather than sent as null or empty text.
    if (launchToken) arguments.set("launch_token", text(*launchToken));
    return invokeResponse("set_display", std::move(arguments));
}

// A plain function, not a coroutine: it returns the task of invokeAndDecode, whose frame holds its
// own channel and arguments. As a coroutine it would keep using `this` after suspension, and the
// endpoint may be destroyed before the answer comes.
QCoro::Task<CaptureResponse> MethodChannelMacOSGameStreamHostEndpoint::invokeResponse(
    std::string method, engine::ValueMap arguments) const {
    engine::ValueMap withAbi = abiArguments();
    for (const auto& [key, value] : arguments) withAbi.set(key, value);
    return invokeAndDecode(channel_, std::move(method), std::move(withAbi));
}

}  // namespace lumaris::app
