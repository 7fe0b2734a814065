/*
 * Maps viewer ids to device names and passes records to one of two rate-limited logs under that
 * name. names_ and named_ hold the same ids, so the two must change together.
 */
#include "host/host_viewer_records.hpp"

#include <algorithm>

#include "host/host_service_log.hpp"

namespace lumaris::app {

HostViewerRecords::HostViewerRecords(Clock& clock)
    : service_(clock, hostServiceLog()), clipboard_(clock, hostClipboardLog()) {}

void HostViewerRecords::nameViewer(const QString& viewerId, const QString& name) {
    if (viewerId.isEmpty()) return;
    if (const auto known = names_.find(viewerId); known != names_.end()) {
        known->second = name;
        // A viewer named again moves to the back of the queue, so it is dropped later than viewers
        // not heard from since.
        std::erase(named_, viewerId);
    } else {
        names_.emplace(viewerId, name);
    }
    named_.push_back(viewerId);
    // Naming a 65th viewer drops the front id from both containers.
    while (named_.size() > kNamesKept) {
        names_.erase(named_.front());
        named_.pop_front();
    }
}

QString HostViewerRecords::viewerKey(const QString& viewerId) const {
    const auto known = names_.find(viewerId);
    return known == names_.end() ? QString() : known->second;
}

void HostViewerRecords::log(QtMsgType level, const QString& viewerId, const QString& kind, const QString& line) {
    service_.log(level, viewerKey(viewerId), kind, line);
}

void HostViewerRecords::logClipboard(QtMsgType level, const QString& viewerId, const QString& kind,
                                     const QString& line) {
    clipboard_.log(level, viewerKey(viewerId), kind, line);
}

}  // namespace lumaris::app
