/*
 * Takes one control request from payload to signaling reply. handleRequest checks the fields,
 * matches viewer and session against the attached registry and copies the query; a failure in any
 * of these is recorded as a refusal and sends no reply. The path then picks who makes the body:
 * answerMonitors for "/monitors", relay for the rest. Both can suspend, so isCurrent is asked
 * after the wait and before anything is sent. Until attach has run, no request gets past the
 * registry check.
 */
#include "host/host_gamestream_control_relay.hpp"

#include "host/gamestream_control_bodies.hpp"
#include "host/host_viewer_service.hpp"

namespace lumaris::app {
namespace {

// Absent, non-string and empty values all come back as nullopt, so callers need a single test.
std::optional<QString> controlRequestText(const QJsonObject& payload, QStringView key) {
    const QJsonValue value = payload.value(key);
    if (!value.isString() || value.toString().isEmpty()) return std::nullopt;
    return value.toString();
}

// The first entry of that name wins. An entry with an empty value still counts as found, unlike a
// missing name.
std::optional<QString> queryValue(const ControlQuery& query, QStringView key) {
    for (const auto& [name, value] : query) {
        if (name == key) return value;
    }
    return std::nullopt;
}

}  // namespace

HostGameStreamControlRelay::HostGameStreamControlRelay(HostGameStreamControlRelayParts parts)
    : signaling_(parts.signaling),
      gameStream_(std::move(parts.gameStream)),
      monitors_(parts.monitors),
      records_(parts.records) {}

void HostGameStreamControlRelay::attach(const HostViewerService& registry, const HostLifecycle& lifecycle) {
    registry_ = &registry;
    lifecycle_ = &lifecycle;
}

bool HostGameStreamControlRelay::isCurrent(const QString& viewerId, const QString& sessionId,
                                           std::int64_t generation) const {
    // The null tests come first so that the later calls can dereference. A request received under
    // generation 4 stops being current once the lifecycle reports 5, even if the same viewer and
    // session are still registered.
    return lifecycle_ && registry_ && lifecycle_->lifecycleGeneration() == generation && !lifecycle_->isStopping() &&
           registry_->isGameStreamViewer(viewerId) && registry_->sessionOf(viewerId) == sessionId;
}

QCoro::Task<> HostGameStreamControlRelay::handleRequest(QJsonObject payload, std::int64_t generation) {
    const auto viewerId = controlRequestText(payload, u"from_id");
    const auto sessionId = controlRequestText(payload, u"session_id");
    const auto requestId = controlRequestText(payload, u"request_id");
    const auto path = controlRequestText(payload, u"path");
    const QJsonValue queryValues = payload.value(u"query");
    const auto refuse = [&](const QString& refusal, const QString& line) {
        records_.refuse(viewerId.value_or(QString()), refusal, line);
    };
    // A missing session id is not malformed; the next check refuses it as coming from a non-active
    // viewer.
    if (!viewerId || !requestId || !path || !queryValues.isObject()) {
        const QString refusal = QStringLiteral("Ignoring malformed GameStream control request");
        refuse(refusal, refusal);
        co_return;
    }
    if (!sessionId || !registry_ || !registry_->isGameStreamViewer(*viewerId) ||
        registry_->sessionOf(*viewerId) != *sessionId) {
        const QString refusal = QStringLiteral("Ignoring GameStream control request from non-active viewer");
        refuse(refusal, refusal + u' ' + *viewerId);
        co_return;
    }
    ControlQuery query;
    const QJsonObject entries = queryValues.toObject();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        // One bad value drops the whole request: {"index": "1"} passes, {"index": 1} is refused.
        if (!entry.value().isString()) {
            const QString refusal = QStringLiteral("Ignoring non-string GameStream control query value");
            refuse(refusal, refusal);
            co_return;
        }
        query.emplace_back(entry.key(), entry.value().toString());
    }
    if (*path == u"/monitors") {
        auto answering = answerMonitors(*viewerId, std::move(query));
        const QString body = co_await std::move(answering);
        // Only the answer is dropped here; a monitor selection that answerMonitors has already
        // applied stays.
        if (!isCurrent(*viewerId, *sessionId, generation)) co_return;
        const auto sent = signaling_.sendGameStreamControlResponse(*viewerId, body, *requestId, *sessionId, 200);
        if (!sent) {
            records_.log(
                QtWarningMsg, *viewerId, QStringLiteral("Failed to answer a /monitors request"),
                QStringLiteral("Failed to answer /monitors request %1: %2").arg(*requestId, sent.error().message));
        }
        co_return;
    }
    auto relaying = relay(*viewerId, *sessionId, *requestId, *path, std::move(query), generation);
    co_await std::move(relaying);
}

// The arguments are taken by value so that the coroutine frame owns them across the suspension.
QCoro::Task<> HostGameStreamControlRelay::relay(QString viewerId, QString sessionId, QString requestId, QString path,
                                                ControlQuery query, std::int64_t generation) {
    auto controlling = gameStream_->control(viewerId, path, std::move(query));
    const CaptureResponse answer = co_await std::move(controlling);
    // The controller has already carried the request out by now, so this withholds the answer but
    // undoes nothing.
    if (!isCurrent(viewerId, sessionId, generation)) {
        records_.log(QtWarningMsg, viewerId, QStringLiteral("Dropping a completed GameStream control request"),
                     QStringLiteral("Dropping completed GameStream control request because %1 or its host lifecycle "
                                    "is no longer active")
                         .arg(viewerId));
        co_return;
    }
    // 503 stands when the controller reports failure. A success without a status code becomes 502,
    // and one with a code but no body, say 404, keeps 404 and gets the unavailable body made for
    // it.
    int status = 503;
    QString body;
    if (answer.success) {
        status = static_cast<int>(answer.statusCode.value_or(502));
        body = answer.body.value_or(gameStreamControlUnavailableBody(status));
    } else {
        body = gameStreamControlUnavailableBody(status);
    }
    // The limit counts UTF-8 bytes, not QString's UTF-16 units: 1000 times "é" is 2000 bytes. A
    // body over it is replaced as a whole, along with its status, since a cut one would be
    // unreadable.
    if (body.toUtf8().size() > kMaxRelayedControlBodyBytes) {
        status = 502;
        body = gameStreamControlTooLargeBody();
    }
    const auto sent = signaling_.sendGameStreamControlResponse(viewerId, body, requestId, sessionId, status);
    if (!sent) {
        records_.log(
            QtWarningMsg, viewerId, QStringLiteral("Failed to relay a GameStream control response"),
            QStringLiteral("Failed to relay GameStream control response %1: %2").arg(requestId, sent.error().message));
    }
}

QCoro::Task<QString> HostGameStreamControlRelay::answerMonitors(QString viewerId, ControlQuery query) {
    auto listing = monitors_.screenSources();
    auto sources = co_await std::move(listing);
    if (!sources) {
        const QString failure = QStringLiteral("Could not enumerate displays for /monitors");
        records_.log(QtWarningMsg, viewerId, failure, failure + QStringLiteral(": ") + sources.error());
        // Carrying on with an empty list makes count 0, so no index can be selected, yet the
        // viewer still gets a body.
        sources = std::vector<webrtc::DesktopSource>{};
    }
    const int count = static_cast<int>(sources->size());
    bool parsed = false;
    // A missing or non-numeric index does not parse and means "list only", without a refusal.
    // Parsing to 64 bits lets 5000000000 reach the range check instead of failing to parse. With
    // two displays, 0 and 1 select, while 2 and -1 are refused.
    const qlonglong index = queryValue(query, u"index").value_or(QString()).toLongLong(&parsed);
    if (parsed && index >= 0 && index < count) {
        auto selecting = monitors_.applyMonitorSelection(viewerId, static_cast<int>(index),
                                                         (*sources)[static_cast<std::size_t>(index)],
                                                         queryValue(query, u"launch_token"));
        // Awaited before the body is built, so that the index and selection read below come after
        // the change.
        co_await std::move(selecting);
    } else if (parsed) {
        records_.refuse(viewerId, QStringLiteral("Ignoring out-of-range /monitors index"),
                        QStringLiteral("Ignoring out-of-range /monitors index %1 (%2 displays)").arg(index).arg(count));
    }
    co_return gameStreamMonitorsBody(std::max(count, 1), monitors_.monitorIndexForViewer(viewerId),
                                     monitors_.gameStreamDisplaySelection(viewerId));
}

}  // namespace lumaris::app
