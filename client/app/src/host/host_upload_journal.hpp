#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/serial_worker.hpp"
#include "host/host_file_root.hpp"

namespace lumaris::app {

// The temporary files of the uploads this host is receiving, listed in a file of the program's
// own, so that the next start removes the ones a crash left behind: only those, and nothing the
// host did not write. The file is written by a worker, in the order of the changes, each time
// whole (NUL-separated paths) and replaced in one rename, in its folder opened as an own directory
// (never through a link, held open). UI thread.
class HostUploadJournal {
public:
    // The largest journal read back; an upload names at most one file and four run at a time.
    static constexpr qsizetype kReadLimit = 1 << 20;

    // Without a path nothing is kept. `trusted` is the folder above the journal's that the user
    // chose, as for openOwnDirectory.
    explicit HostUploadJournal(const std::string& path, const std::string& trusted = {});
    ~HostUploadJournal();
    HostUploadJournal(const HostUploadJournal&) = delete;
    HostUploadJournal& operator=(const HostUploadJournal&) = delete;

    // Removes the temporary upload files the journal names that are still there inside `root`,
    // then keeps the journal of this run; `removed` gets their paths back on this thread. The
    // journal may lie where the viewer can write, so a name is removed only as the journal writes
    // it: a canonical path inside the root, reached without following a link.
    void removeLeftovers(HostFileRoot root, std::function<void(std::vector<std::string> removed)> removed = {});
    void add(const std::string& temporaryPath);
    void remove(const std::string& temporaryPath);

    struct Folder;

private:
    void write();

    std::shared_ptr<Folder> folder_;
    std::set<std::string> receiving_;
    SerialWorker worker_;
};

// Whether `path` names a temporary upload file: ".lumaris_upload_", a transfer id, ".part".
bool isTemporaryUploadPath(const std::string& path);

}  // namespace lumaris::app
