/*
 * Serves clipboard reads from one background thread that owns the X connection. A read queues its
 * callback and writes to an eventfd; the thread takes all queued callbacks as one batch, converts
 * the selection once and gives each the same result. Between batches it sleeps on the eventfd and
 * the X socket and counts changes of owner. The queues and the stop flags are shared under a
 * mutex, the change counter is atomic, and callbacks are called with the mutex released.
 */
#include "xcb_clipboard_reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "xcb_connection.hpp"

// The requestor's side of the X selection protocol (ICCCM 2.4 and 2.7.2): each read converts the
// selection into a property of a window made for that read alone, so that an owner that answers
// after the read gave up writes to a window that is gone; large items come in INCR steps.
namespace lumaris::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a thread that is asked to stop gets before the destructor leaves it behind; it only
// needs longer when the X server itself hangs inside a call that cannot be bounded.
constexpr std::chrono::milliseconds kStopLimit{1000};
// How long connecting may take its round trips.
constexpr std::chrono::milliseconds kSetUpLimit{2000};

// Ready only says that looking again is worthwhile, not that data has come. Broken comes from
// reply and event, which check the connection; wait_readable itself does not report it.
enum class WaitEnd { Ready, TimedOut, Stopped, Broken };

std::string latin1_to_utf8(std::string_view latin1) {
    std::string utf8;
    utf8.reserve(latin1.size());
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8.push_back(c);
        } else {
            // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9
            // (é) gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return utf8;
}

// xcb allocates events with malloc, so they must go back through free, not delete.
struct FreeEvent {
    void operator()(xcb_generic_event_t* event) const { std::free(event); }
};
using Event = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

}  // namespace

// Owned jointly by the reader and its detached thread, so it outlives the reader if the thread is
// left behind.
struct XcbClipboardReader::State {
    std::optional<std::string> display;
    Limits limits;
    // An eventfd that interrupts the thread's poll when a read is queued or a stop is asked for.
    int wake = -1;
    std::atomic<std::uint64_t> changes{0};
    std::atomic<bool> watching{false};

    std::mutex mutex;
    std::condition_variable ended;
    std::vector<Done> waiting;
    // The reads being served; whoever takes them first answers them.
    std::vector<Done> serving;
    bool stopping = false;
    // Set by the thread as its last act, after disconnecting; the destructor waits for it.
    bool finished = false;

    // The thread's own.
    xcb_connection_t* connection = nullptr;
    xcb_window_t watch_window = XCB_NONE;
    // Stays 0 until the XFixes subscription is made, and note then counts nothing.
    std::uint8_t selection_notify_event = 0;
    struct {
        xcb_atom_t clipboard = XCB_ATOM_NONE;
        xcb_atom_t targets = XCB_ATOM_NONE;
        xcb_atom_t utf8_string = XCB_ATOM_NONE;
        xcb_atom_t text_plain_utf8 = XCB_ATOM_NONE;
        xcb_atom_t png = XCB_ATOM_NONE;
        xcb_atom_t incr = XCB_ATOM_NONE;
        xcb_atom_t property = XCB_ATOM_NONE;
    } atoms;

    ~State() {
        // Closed only when both owners are gone, so neither can write to or poll a descriptor
        // number that has been reused.
        if (wake >= 0) close(wake);
    }

    void run();
    bool connect();
    // Takes the mutex, so it must not be called while holding it.
    bool stop_requested() {
        std::lock_guard lock(mutex);
        return stopping;
    }
    // Call it with the mutex released: a callback may queue another read, which locks it.
    static void answer(std::vector<Done> reads, const Result& result) {
        for (Done& done : reads) done(result);
    }

    // Until the wake or the connection is readable, the deadline passed, or a stop was asked for.
    WaitEnd wait_readable(std::optional<SteadyClock::time_point> deadline);
    // Until a read waits or the thread must stop, noting the owner's changes meanwhile.
    WaitEnd idle();
    template <typename Reply>
    std::expected<XcbReply<Reply>, WaitEnd> reply(unsigned int sequence, SteadyClock::time_point deadline);
    template <typename Match>
    std::expected<Event, WaitEnd> event(SteadyClock::time_point deadline, Match match);
    void note(const xcb_generic_event_t& event);

    Result read_clipboard(SteadyClock::time_point deadline);
    // The bytes the owner converted `target` into; none when it refused (or nobody owns the
    // selection); a failure's reason otherwise.
    std::expected<std::optional<std::string>, std::string> convert(xcb_window_t window, xcb_atom_t target,
                                                                   SteadyClock::time_point deadline);
    std::expected<std::string, std::string> take_property(xcb_window_t window, SteadyClock::time_point deadline,
                                                          xcb_atom_t* type);
    std::expected<std::string, std::string> take_increments(xcb_window_t window, std::size_t announced,
                                                            SteadyClock::time_point deadline);
    std::string failure(WaitEnd end) const;
    std::string too_large();

    // Set by the read that met more than the limit allows.
    bool over_limit = false;
};

// Returns without waiting for the connection; a display that cannot be reached shows up later as
// the result of the reads. A null name leaves the choice to xcb, which then uses the DISPLAY
// variable.
XcbClipboardReader::XcbClipboardReader(const char* display_name, Limits limits) : state_(std::make_shared<State>()) {
    if (display_name != nullptr) state_->display = display_name;
    state_->limits = limits;
    state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([state = state_] { state->run(); }).detach();
}

// Gives the thread up to kStopLimit to finish, then answers whatever is left itself, so that no
// callback is lost even when the thread hangs.
XcbClipboardReader::~XcbClipboardReader() {
    std::vector<Done> unanswered;
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(state_->wake, &one, sizeof(one));
        // Releases the mutex while waiting, which the thread needs in order to see the stop and to
        // set finished.
        state_->ended.wait_for(lock, kStopLimit, [this] { return state_->finished; });
        unanswered = std::move(state_->waiting);
        // Still filled only if the thread is stuck in its read. Emptying it tells the thread,
        // should it come back, that these callbacks have been answered.
        for (Done& done : state_->serving) unanswered.push_back(std::move(done));
        state_->serving.clear();
    }
    State::answer(std::move(unanswered), std::unexpected(std::string("The clipboard reader stopped")));
}

// None until the thread has subscribed to owner changes, and for good if XFixes is not available
// or connecting failed. Only a difference between two counts has a meaning.
std::optional<std::uint64_t> XcbClipboardReader::change_count() const {
    if (!state_->watching.load()) return std::nullopt;
    return state_->changes.load();
}

void XcbClipboardReader::read(Done done) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->stopping) {
            state_->waiting.push_back(std::move(done));
            const std::uint64_t one = 1;
            // Writes add up in the eventfd, so several reads may cause a single wake; that is
            // enough, as the thread takes the whole queue.
            [[maybe_unused]] const auto written = write(state_->wake, &one, sizeof(one));
            return;
        }
    }
    // Reached only when stopping, with the callback not moved from; it runs on the caller's
    // thread.
    done(std::unexpected(std::string("The clipboard reader stopped")));
}

// The thread's loop. A failed connect does not end it: it goes on taking reads and answers them
// with an error until the stop comes.
void XcbClipboardReader::State::run() {
    const bool connected = connect();
    while (true) {
        std::vector<Done> reads;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            reads = std::move(waiting);
            waiting.clear();
            // A copy, left where the destructor can reach it while this thread is busy with the
            // read.
            serving = reads;
        }
        // Checked anew each round, as a connection that worked can break later.
        const bool usable = connected && xcb_connection_has_error(connection) == 0;
        if (reads.empty()) {
            // Between reads only the owner's changes come in, and the next read or the stop.
            const WaitEnd end = usable ? idle() : wait_readable(std::nullopt);
            // After Broken the next round finds the connection unusable and sleeps on the wake
            // alone, so later reads still get their error.
            if (end == WaitEnd::Stopped) break;
            continue;
        }
        // One deadline covers the whole read, with its list of targets, conversions and INCR
        // steps. Time spent in the queue does not count.
        const Result result = usable ? read_clipboard(SteadyClock::now() + limits.read_limit)
                                     : Result(std::unexpected(std::string("The X display cannot be reached")));
        {
            std::lock_guard lock(mutex);
            // The destructor answered them if it took them first.
            if (serving.empty()) continue;
            // Marks the batch as answered, under the lock, so that the destructor does not answer
            // it a second time.
            serving.clear();
        }
        answer(std::move(reads), result);
    }
    // xcb_connect returns an object even when it fails, and that too has to be released here.
    if (connection != nullptr) xcb_disconnect(connection);
    std::lock_guard lock(mutex);
    finished = true;
    ended.notify_all();
}

// The matcher accepts nothing, so event passes what arrives to note and always returns an error
// value; that is why next.error() is read without a check.
WaitEnd XcbClipboardReader::State::idle() {
    while (true) {
        const auto next = event(SteadyClock::time_point::max(), [](const xcb_generic_event_t&) { return false; });
        if (next.error() != WaitEnd::Ready) return next.error();
        std::lock_guard lock(mutex);
        if (!waiting.empty()) return WaitEnd::Ready;
    }
}

// False means that reads cannot work. Without XFixes it still returns true: reads work then, and
// only the change count is missing.
bool XcbClipboardReader::State::connect() {
    connection = xcb_connect(display ? display->c_str() : nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr) return false;
    const auto deadline = SteadyClock::now() + kSetUpLimit;

    // Asked for before anything waits, so that the extension's data is there without a wait of
    // its own once the atoms have come.
    xcb_prefetch_extension_data(connection, &xcb_xfixes_id);
    const std::pair<xcb_atom_t*, const char*> names[] = {
        {&atoms.clipboard, "CLIPBOARD"},
        {&atoms.targets, "TARGETS"},
        {&atoms.utf8_string, "UTF8_STRING"},
        {&atoms.text_plain_utf8, "text/plain;charset=utf-8"},
        {&atoms.png, "image/png"},
        {&atoms.incr, "INCR"},
        {&atoms.property, "LUMARIS_CLIPBOARD_READ"},
    };
    // All seven requests go out before the first reply is awaited, so the atoms cost about one
    // round trip instead of seven.
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto& [atom, name] : names) {
        cookies.push_back(xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
    }
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        const auto interned = reply<xcb_intern_atom_reply_t>(cookies[i].sequence, deadline);
        // The first test catches a wait that ended early, the second an error from the server,
        // which reply gives as a null pointer.
        if (!interned || !*interned) return false;
        *names[i].first = (*interned)->atom;
    }

    watch_window = xcb_generate_id(connection);
    // Never mapped; it exists because XFixes delivers its selection events to a window.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, watch_window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const auto* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (xfixes == nullptr || xfixes->present == 0) return true;
    // XFixes requires a client to negotiate the version before it makes other requests.
    const auto version = reply<xcb_xfixes_query_version_reply_t>(
        xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION).sequence, deadline);
    if (!version || !*version) return true;
    // The last two events report an owner that went away without a successor, which also changes
    // what the clipboard holds.
    xcb_xfixes_select_selection_input(connection, watch_window, atoms.clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // The server assigns an extension's event numbers at run time, so the code must be computed
    // from its base.
    selection_notify_event = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    xcb_flush(connection);
    // Set last, so that change_count gives no number before changes are being counted.
    watching = true;
    return true;
}

// Returns Ready after poll for anything but a stop, even if poll timed out or was interrupted;
// callers look again, and the next call then reports TimedOut. No deadline, or max(), means an
// unlimited wait, since that span would not fit poll's int.
WaitEnd XcbClipboardReader::State::wait_readable(std::optional<SteadyClock::time_point> deadline) {
    if (stop_requested()) return WaitEnd::Stopped;
    int timeout = -1;
    if (deadline && *deadline != SteadyClock::time_point::max()) {
        // Rounded up, because 0.4 ms cut to 0 would count as timed out too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        if (left.count() <= 0) return WaitEnd::TimedOut;
        timeout = static_cast<int>(left.count());
    }
    // poll ignores a negative descriptor, so a missing or broken connection leaves just the wake
    // to wait for.
    pollfd ready[2] = {{wake, POLLIN, 0}, {-1, POLLIN, 0}};
    if (connection != nullptr && xcb_connection_has_error(connection) == 0) {
        ready[1].fd = xcb_get_file_descriptor(connection);
    }
    poll(ready, 2, timeout);
    if ((ready[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        // Resets the counter; otherwise the next poll would return at once. A wake for a newly
        // queued read is no stop, and the current wait goes on.
        [[maybe_unused]] const auto drained = ::read(wake, &count, sizeof(count));
        if (stop_requested()) return WaitEnd::Stopped;
    }
    return WaitEnd::Ready;
}

// Waits for one reply without blocking inside xcb, so that the deadline and the stop hold. Events
// that arrive meanwhile stay in xcb's queue for event to find.
template <typename Reply>
std::expected<XcbReply<Reply>, WaitEnd> XcbClipboardReader::State::reply(unsigned int sequence,
                                                                         SteadyClock::time_point deadline) {
    xcb_flush(connection);
    while (true) {
        if (xcb_connection_has_error(connection) != 0) return std::unexpected(WaitEnd::Broken);
        void* answer = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Nonzero also for an error from the server: answer is then null, and the caller gets a
        // null reply.
        if (xcb_poll_for_reply(connection, sequence, &answer, &error) != 0) {
            std::free(error);
            return XcbReply<Reply>(static_cast<Reply*>(answer));
        }
        const WaitEnd end = wait_readable(deadline);
        if (end != WaitEnd::Ready) {
            // Lets xcb drop the reply if it still comes, instead of keeping it for nobody.
            xcb_discard_reply(connection, sequence);
            return std::unexpected(end);
        }
    }
}

// Returns the first event that matches and drops those before it, once note has seen them. Callers
// must therefore wait for events in the order in which they arrive.
template <typename Match>
std::expected<Event, WaitEnd> XcbClipboardReader::State::event(SteadyClock::time_point deadline, Match match) {
    xcb_flush(connection);
    while (true) {
        // Empties xcb's queue before polling: events already read from the socket no longer make
        // it readable, and a wait would miss them.
        while (Event next{xcb_poll_for_event(connection)}) {
            note(*next);
            if (match(*next)) return next;
        }
        if (xcb_connection_has_error(connection) != 0) return std::unexpected(WaitEnd::Broken);
        const WaitEnd end = wait_readable(deadline);
        if (end != WaitEnd::Ready) return std::unexpected(end);
        // Without a deadline the wait also gives way to whatever woke the thread.
        if (deadline == SteadyClock::time_point::max()) return std::unexpected(WaitEnd::Ready);
    }
}

// The top bit of response_type marks events sent by another client, and the mask removes it before
// the comparison.
void XcbClipboardReader::State::note(const xcb_generic_event_t& event) {
    if (selection_notify_event != 0 && (event.response_type & 0x7f) == selection_notify_event) {
        const auto& notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
        if (notify.selection == atoms.clipboard) ++changes;
    }
}

std::string XcbClipboardReader::State::failure(WaitEnd end) const {
    switch (end) {
        case WaitEnd::TimedOut:
            return "No answer from the clipboard's owner within " + std::to_string(limits.read_limit.count()) + " ms";
        case WaitEnd::Stopped:
            return "The clipboard reader stopped";
        case WaitEnd::Broken:
        case WaitEnd::Ready:
            break;
    }
    return "The connection to the X display broke";
}

// Sets the flag along with the message, so that read_clipboard can tell this failure from the
// others and turn it into none.
std::string XcbClipboardReader::State::too_large() {
    over_limit = true;
    return "The clipboard holds more than " + std::to_string(limits.max_bytes) + " bytes";
}

// Asks for the list of targets first, then converts the best one offered, text before PNG. The
// result is an item, none when there is nothing usable, or the reason of a failure.
XcbClipboardReader::Result XcbClipboardReader::State::read_clipboard(SteadyClock::time_point deadline) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    // Selected as the window is created, because take_increments depends on these events; without
    // them it would wait until the deadline.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // A lambda, so that each early return still passes the window's destruction below.
    const auto read = [&]() -> Result {
        const auto offered = convert(window, atoms.targets, deadline);
        if (!offered) return std::unexpected(offered.error());
        if (!*offered) return std::nullopt;
        // The division drops an incomplete atom at the end: 10 bytes give 2 atoms of 4.
        std::vector<xcb_atom_t> targets((*offered)->size() / sizeof(xcb_atom_t));
        std::memcpy(targets.data(), (*offered)->data(), targets.size() * sizeof(xcb_atom_t));
        const auto offers = [&](xcb_atom_t target) { return std::ranges::find(targets, target) != targets.end(); };

        // UTF-8 forms come first, as STRING can carry only Latin-1 and may have lost characters.
        for (const xcb_atom_t target : {atoms.utf8_string, atoms.text_plain_utf8, xcb_atom_t{XCB_ATOM_STRING}}) {
            if (!offers(target)) continue;
            auto text = convert(window, target, deadline);
            if (!text) return std::unexpected(text.error());
            // An empty or refused text skips the other text targets and goes on to the image.
            if (!*text || (*text)->empty()) break;
            std::string utf8 = target == XCB_ATOM_STRING ? latin1_to_utf8(**text) : std::move(**text);
            return ClipboardItem{ClipboardItem::Format::Text, std::move(utf8)};
        }
        if (!offers(atoms.png)) return std::nullopt;
        auto png = convert(window, atoms.png, deadline);
        if (!png) return std::unexpected(png.error());
        if (!*png || (*png)->empty()) return std::nullopt;
        return ClipboardItem{ClipboardItem::Format::Png, std::move(**png)};
    };
    over_limit = false;
    Result result = read();
    xcb_destroy_window(connection, window);
    xcb_flush(connection);
    // Too much to hold counts as nothing to offer, so that it is not read again until it changes.
    if (!result && over_limit) return std::nullopt;
    return result;
}

std::expected<std::optional<std::string>, std::string> XcbClipboardReader::State::convert(
    xcb_window_t window, xcb_atom_t target, SteadyClock::time_point deadline) {
    xcb_convert_selection(connection, window, atoms.clipboard, target, atoms.property, XCB_CURRENT_TIME);
    // Window, selection and target together tie the answer to this request, so that an answer to
    // another conversion is not taken for it.
    const auto notified = event(deadline, [&](const xcb_generic_event_t& event) {
        if ((event.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
        return notify.requestor == window && notify.selection == atoms.clipboard && notify.target == target;
    });
    if (!notified) return std::unexpected(failure(notified.error()));
    // An answer without a property is a refusal; the server itself sends one when nobody owns the
    // selection.
    if (reinterpret_cast<const xcb_selection_notify_event_t&>(**notified).property == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    xcb_atom_t type = XCB_ATOM_NONE;
    // Also deletes the property, which for an INCR announcement tells the owner to begin.
    auto bytes = take_property(window, deadline, &type);
    if (!bytes) return std::unexpected(bytes.error());
    if (type != atoms.incr) return std::move(*bytes);
    // The announced size is only a lower bound, and owners such as xclip announce none: the limit
    // is enforced on what arrives.
    std::uint32_t announced = 0;
    if (bytes->size() >= sizeof(announced)) std::memcpy(&announced, bytes->data(), sizeof(announced));
    auto whole = take_increments(window, announced, deadline);
    if (!whole) return std::unexpected(whole.error());
    return std::move(*whole);
}

// Reads and deletes the property in one request. A null type means that the caller does not need
// it.
std::expected<std::string, std::string> XcbClipboardReader::State::take_property(xcb_window_t window,
                                                                                 SteadyClock::time_point deadline,
                                                                                 xcb_atom_t* type) {
    // One word beyond the limit tells a property that is too large.
    const auto words = static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_bytes / 4 + 1, UINT32_MAX / 4));
    const auto got = reply<xcb_get_property_reply_t>(
        xcb_get_property(connection, 1, window, atoms.property, XCB_GET_PROPERTY_TYPE_ANY, 0, words).sequence,
        deadline);
    if (!got) return std::unexpected(failure(got.error()));
    if (!*got) return std::unexpected(std::string("The clipboard's property could not be read"));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(got->get()));
    // With a limit of 10 bytes, 3 words are requested: a value of 11 bytes arrives whole but is
    // over the limit, and one of 13 leaves 1 byte behind. The server does not delete a property of
    // which bytes remain, hence the explicit request.
    if ((*got)->bytes_after != 0 || length > limits.max_bytes) {
        xcb_delete_property(connection, window, atoms.property);
        return std::unexpected(too_large());
    }
    if (type != nullptr) *type = (*got)->type;
    const auto* value = static_cast<const char*>(xcb_get_property_value(got->get()));
    // Built with the length, since PNG data contains zero bytes.
    return std::string(value, length);
}

std::expected<std::string, std::string> XcbClipboardReader::State::take_increments(xcb_window_t window,
                                                                                   std::size_t announced,
                                                                                   SteadyClock::time_point deadline) {
    if (announced > limits.max_bytes) return std::unexpected(too_large());
    std::string whole;
    // Bounded by the check above, so an owner's announcement cannot reserve more than the limit.
    whole.reserve(announced);
    // Taking the announcement (deleted as it was read) asked for the first step; taking each step
    // asks for the next, and an empty step ends the transfer.
    while (true) {
        const auto stepped = event(deadline, [&](const xcb_generic_event_t& event) {
            if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            // Deleting a step raises an event too, with another state. Taking it for a new step
            // would read a property not yet written as empty, and end the transfer too early.
            return notify.window == window && notify.atom == atoms.property && notify.state == XCB_PROPERTY_NEW_VALUE;
        });
        if (!stepped) return std::unexpected(failure(stepped.error()));
        auto step = take_property(window, deadline, nullptr);
        if (!step) return std::unexpected(step.error());
        if (step->empty()) return whole;
        // With a limit of 100, 80 bytes held and a step of 30 are refused before anything is
        // appended.
        if (whole.size() + step->size() > limits.max_bytes) return std::unexpected(too_large());
        whole += *step;
    }
}

}  // namespace lumaris::platform
