#pragma once

#include <QString>

#include <chrono>
#include <vector>

namespace lumaris::app {

// A session end that must reach the service: it is sent on every committed registration until the
// service acknowledges it.
struct PendingEndSessionIntent {
    QString targetId;
    QString sessionId;
    std::chrono::steady_clock::time_point createdAt;

    QString key() const;
};

// Key of one target's session: target id, NUL, session id.
QString endSessionKey(const QString& targetId, const QString& sessionId);

// The queued session ends, oldest first: at most 256, none older than 600 s.
class EndSessionQueue {
public:
    static constexpr std::size_t kCapacity = 256;
    static constexpr std::chrono::seconds kLifetime{600};

    // Prunes, then queues a new intent; false (and nothing queued) when the key is queued already.
    bool enqueue(const QString& targetId, const QString& sessionId, std::chrono::steady_clock::time_point now);
    void prune(std::chrono::steady_clock::time_point now);
    bool remove(const QString& key);
    void clear() { intents_.clear(); }

    const std::vector<PendingEndSessionIntent>& intents() const { return intents_; }

private:
    std::vector<PendingEndSessionIntent> intents_;
};

}  // namespace lumaris::app
