/*
 * Receives one upload into a temporary file in the destination's directory and renames it into
 * place once complete. openHostUploadSink checks the destination, create makes the file, addChunk
 * appends in strict index order, and finish or abort ends it. failure_ keeps the first error and
 * closed_ marks the end; either one makes later chunks do nothing. ownsTemporary_ decides whether
 * cleanup may unlink the temporary name and drop it from the journal, so it is true only between
 * the exclusive create and the rename or removal.
 */
#include "host/host_file_upload_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace lumaris::app {
namespace {

// The process's file mode creation mask, read without changing it; 022 where it cannot be read.
mode_t processUmask() {
    // umask() reveals the mask only by setting another, which would for a moment affect files that
    // other threads create.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

// The temporary file stays private while it is written; the finished file keeps the mode of the
// file it replaces, or gets the mode of any new file of this user.
mode_t finishedMode(int directory, const std::string& name) {
    struct stat existing {};
    // A link is examined as itself, so neither a link nor any other special file lends its mode to
    // the upload.
    if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
        // Keeps the permission bits alone: a set-user-ID file of mode 04755 is replaced by one of
        // mode 0755.
        return existing.st_mode & 0777;
    }
    // With a mask of 022 this gives 0644, with 077 it gives 0600.
    return 0666 & ~processUmask();
}

}  // namespace

LocalHostUploadSink::LocalHostUploadSink(HostFileEntryRef destination, std::string destinationPath,
                                         std::string temporaryName, std::uint64_t declaredSize,
                                         HostUploadJournal* journal)
    : directory_(std::move(destination.directory)),
      fileName_(std::move(destination.name)),
      destinationPath_(std::move(destinationPath)),
      temporaryName_(std::move(temporaryName)),
      declaredSize_(declaredSize),
      journal_(journal) {
    const std::string parent = hostFileParentPath(destinationPath_);
    // The root already ends in a slash, so a second one is left out. This path serves the journal
    // and error messages; the file itself is reached by name within directory_.
    temporaryPath_ = (parent == "/" ? parent : parent + "/") + temporaryName_;
}

HostFileResult<std::unique_ptr<LocalHostUploadSink>> LocalHostUploadSink::create(HostFileEntryRef destination,
                                                                                 std::string destinationPath,
                                                                                 std::string_view transferId,
                                                                                 std::uint64_t declaredSize,
                                                                                 HostUploadJournal* journal) {
    // The constructor is private, so make_unique cannot call it. On the early returns below the
    // destructor runs abort(), which unlinks nothing while ownsTemporary_ is false.
    std::unique_ptr<LocalHostUploadSink> sink(
        new LocalHostUploadSink(std::move(destination), std::move(destinationPath),
                                ".lumaris_upload_" + std::string(transferId) + ".part", declaredSize, journal));
    const int directory = sink->directory_.get();
    // ENOENT is the usual case, no leftover. A directory at this name is not removed and fails the
    // upload.
    if (::unlinkat(directory, sink->temporaryName_.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(systemFileError("Cannot delete file", sink->temporaryPath_, errno));
    }
    sink->file_ = FileDescriptor(
        ::openat(directory, sink->temporaryName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!sink->file_.valid()) return std::unexpected(systemFileError("Cannot open file", sink->temporaryPath_, errno));
    // Set only after the exclusive create, so a failed open never leads cleanup to delete a file
    // this sink did not make.
    sink->ownsTemporary_ = true;
    if (journal != nullptr) journal->add(sink->temporaryPath_);
    return sink;
}

LocalHostUploadSink::~LocalHostUploadSink() {
    abort();
}

HostFileResult<void> LocalHostUploadSink::addChunk(std::uint32_t index, std::span<const std::byte> bytes) {
    if (closed_ || failure_) return {};
    // Success is returned although the upload is lost; finish() reports the kept failure. After
    // chunks 0 and 1 the next index is 2, so chunk 3 or a repeated 1 ends up here.
    if (index != nextIndex_) {
        failure_ = outOfOrderChunkError(nextIndex_, index);
        return {};
    }
    // Checked before writing, so the file never outgrows its declared size: with 100 declared and
    // 90 received, 10 more bytes pass and 11 do not.
    if (received_ + bytes.size() > declaredSize_) {
        failure_ = hostFileError(HostFileErrorCode::UploadTooLarge);
        return {};
    }
    ++nextIndex_;
    // write() may take fewer bytes than offered: if it takes 5 of 8, the next round offers the
    // other 3. An empty chunk only advances the index.
    while (!bytes.empty()) {
        const ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            failure_ = systemFileError("Cannot write to file", temporaryPath_, errno);
            // What was written of an upload that cannot finish only takes the space others need.
            removeTemporary();
            return std::unexpected(*failure_);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        received_ += static_cast<std::uint64_t>(written);
    }
    return {};
}

HostFileResult<void> LocalHostUploadSink::finish() {
    if (closed_) return std::unexpected(hostFileError(HostFileErrorCode::UploadClosed));
    if (failure_) return std::unexpected(*failure_);
    if (received_ != declaredSize_) return std::unexpected(incompleteUploadError(received_, declaredSize_));
    // From here a second finish() gets UploadClosed. If a step below fails, the temporary file
    // stays until abort() or the destructor removes it.
    closed_ = true;
    // Must precede the rename: finishedMode looks at the file about to be replaced, and the new
    // one then appears with its final mode already set.
    if (::fchmod(file_.get(), finishedMode(directory_.get(), fileName_)) != 0) {
        return std::unexpected(systemFileError("Cannot set file mode", temporaryPath_, errno));
    }
    // Some file systems report a failed write only on close, so this is checked while the
    // destination is still untouched.
    if (file_.reset() != 0) return std::unexpected(systemFileError("Cannot close file", temporaryPath_, errno));
    // One rename replaces the destination, so a failure leaves the original as it was.
    if (::renameat(directory_.get(), temporaryName_.c_str(), directory_.get(), fileName_.c_str()) != 0) {
        return std::unexpected(systemFileError("Cannot rename file", temporaryPath_, errno));
    }
    // The temporary name is gone now, so the destructor's abort() must find nothing to unlink.
    releaseTemporary();
    return {};
}

void LocalHostUploadSink::abort() {
    closed_ = true;
    removeTemporary();
}

// The journal entry goes after the unlink, so a crash in between leaves a stale entry rather than
// an unlisted file.
void LocalHostUploadSink::removeTemporary() {
    file_.reset();
    if (ownsTemporary_) ::unlinkat(directory_.get(), temporaryName_.c_str(), 0);
    releaseTemporary();
}

void LocalHostUploadSink::releaseTemporary() {
    if (ownsTemporary_ && journal_ != nullptr) journal_->remove(temporaryPath_);
    ownsTemporary_ = false;
}

HostFileResult<std::unique_ptr<LocalHostUploadSink>> openHostUploadSink(const HostFileRoot& root,
                                                                        const std::string& destinationPath,
                                                                        std::string_view transferId,
                                                                        std::uint64_t declaredSize,
                                                                        HostUploadJournal* journal) {
    const auto destination = root.resolve(destinationPath);
    if (!destination) return std::unexpected(destination.error());
    auto directory = root.openParent(*destination);
    if (!directory) {
        // A missing parent, or a parent path that runs through a non-directory, becomes one error
        // naming that folder; other errors pass through unchanged.
        const int error = directory.error().osError;
        if (error != ENOENT && error != ENOTDIR) return std::unexpected(directory.error());
        return std::unexpected(
            hostPathError(HostFileErrorCode::DestinationMissing, hostFileParentPath(destination->path)));
    }
    // The finished upload takes the destination's place.
    if (auto replaceable = root.checkMovable(*directory, *destination); !replaceable) {
        return std::unexpected(replaceable.error());
    }
    return LocalHostUploadSink::create(std::move(*directory), destination->path, transferId, declaredSize, journal);
}

}  // namespace lumaris::app
