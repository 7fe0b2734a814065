#pragma once

#include <QtGlobal>

namespace lumaris::app {

class LogService;

// Routes Qt's logging facility into `log` while it exists: each record goes to LogService with its
// category name as the tag (qCInfo(category) and its siblings are App's named loggers). The root
// level is INFO: debug records are dropped. One routing at a time per process.
class QtLogRouting {
public:
    explicit QtLogRouting(LogService& log);
    ~QtLogRouting();

    QtLogRouting(const QtLogRouting&) = delete;
    QtLogRouting& operator=(const QtLogRouting&) = delete;

private:
    QtMessageHandler previous_;
};

}  // namespace lumaris::app
