#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/file_descriptor.hpp"
#include "host/host_file_error.hpp"
#include "host/host_file_root.hpp"
#include "host/host_upload_journal.hpp"

namespace lumaris::app {

// One upload: its bytes go straight to a temporary file beside the destination, which takes the
// destination's place in one rename once every declared byte arrived in order. Until then the
// destination is untouched. UI thread.
class LocalHostUploadSink {
public:
    // `destination` names the final file in its opened directory. A leftover temporary file of
    // the same transfer is removed (a link as a link), then the file is created exclusively with
    // mode 0600, never through a link planted at its name. `journal` (which must outlive the
    // sink), when given, lists the temporary file until it is moved into place or removed.
    static HostFileResult<std::unique_ptr<LocalHostUploadSink>> create(HostFileEntryRef destination,
                                                                       std::string destinationPath,
                                                                       std::string_view transferId,
                                                                       std::uint64_t declaredSize,
                                                                       HostUploadJournal* journal = nullptr);
    LocalHostUploadSink(const LocalHostUploadSink&) = delete;
    LocalHostUploadSink& operator=(const LocalHostUploadSink&) = delete;
    // Aborts an upload that did not complete.
    ~LocalHostUploadSink();

    const std::string& fileName() const { return fileName_; }
    const std::string& destinationPath() const { return destinationPath_; }
    const std::string& temporaryPath() const { return temporaryPath_; }
    std::uint64_t received() const { return received_; }

    // Writes the chunk. A write that fails (a full disk) is returned at once and ends the upload:
    // the temporary file is removed, and later chunks are ignored. Every failure, that one too, is
    // kept for finish() to report.
    HostFileResult<void> addChunk(std::uint32_t index, std::span<const std::byte> bytes);
    HostFileResult<void> finish();
    // Closes the file and removes the temporary file; errors are ignored.
    void abort();

private:
    LocalHostUploadSink(HostFileEntryRef destination, std::string destinationPath, std::string temporaryName,
                        std::uint64_t declaredSize, HostUploadJournal* journal);
    void removeTemporary();
    void releaseTemporary();

    FileDescriptor directory_;
    std::string fileName_;
    std::string destinationPath_;
    std::string temporaryName_;
    std::string temporaryPath_;
    std::uint64_t declaredSize_;
    FileDescriptor file_;
    std::optional<HostFileError> failure_;
    std::uint64_t nextIndex_ = 0;
    std::uint64_t received_ = 0;
    bool closed_ = false;
    // The temporary file is ours to remove: created, and not yet moved into place.
    bool ownsTemporary_ = false;
    HostUploadJournal* journal_;
};

// The sink of an upload to `destinationPath` inside the home directory, whose directory must
// exist already.
HostFileResult<std::unique_ptr<LocalHostUploadSink>> openHostUploadSink(const HostFileRoot& root,
                                                                        const std::string& destinationPath,
                                                                        std::string_view transferId,
                                                                        std::uint64_t declaredSize,
                                                                        HostUploadJournal* journal = nullptr);

}  // namespace lumaris::app
