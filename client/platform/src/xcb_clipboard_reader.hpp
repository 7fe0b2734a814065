#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumaris::platform {

// What the CLIPBOARD selection offered: UTF-8 text, or a PNG.
struct ClipboardItem {
    enum class Format { Text, Png };

    Format format = Format::Text;
    std::string bytes;
};

// The CLIPBOARD selection of an X display, read by a thread of its own over a connection of its
// own, so that an owner that is slow, sends a lot or never answers holds no one else. Every read
// ends within its limit. XFixes tells the thread of each change of the selection's owner, which
// `change_count` counts without asking the owner anything. Any thread may use it.
class XcbClipboardReader {
public:
    struct Limits {
        // From the request to the last byte; an owner that has not delivered by then has failed.
        std::chrono::milliseconds read_limit{2000};
        // More than this is not held: such a clipboard counts as offering nothing.
        std::size_t max_bytes = std::size_t{64} << 20;
    };
    // Non-empty text when the owner offers text, else a non-empty PNG, else nothing; or why the
    // read failed.
    using Result = std::expected<std::optional<ClipboardItem>, std::string>;
    using Done = std::function<void(Result result)>;

    // Connects on its thread; a display that cannot be reached fails every read. Null
    // `display_name` means $DISPLAY.
    XcbClipboardReader(const char* display_name, Limits limits);
    explicit XcbClipboardReader(const char* display_name) : XcbClipboardReader(display_name, Limits{}) {}
    // A read in progress or waiting ends with a failure before this returns.
    ~XcbClipboardReader();

    XcbClipboardReader(const XcbClipboardReader&) = delete;
    XcbClipboardReader& operator=(const XcbClipboardReader&) = delete;

    // Grows with every change of the selection's owner; none while changes cannot be seen (before
    // the thread is connected, or without XFixes), when every read must be made.
    std::optional<std::uint64_t> change_count() const;
    // Queues a read; `done` runs once on the reader's thread (or in the destructor). Reads asked
    // for while another waits share its answer.
    void read(Done done);

private:
    struct State;

    // Shared with the thread, which a display that never answers may keep beyond this object.
    std::shared_ptr<State> state_;
};

}  // namespace lumaris::platform
