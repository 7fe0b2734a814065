/*
 * Stands in for the system's input events: it records what is posted and keeps enough state to
 * answer questions about it. `post` updates the pointer, the pressed keys and Caps Lock, which
 * `complete_event` and `key_state` then report back. Setters script the surroundings and plant
 * failures, which last until `heal`. One mutex guards all of this, so posting and inspection may
 * come from different threads.
 */
#include "recording_event_poster.hpp"

namespace lumaris::platform {
namespace {

constexpr std::uint16_t kCapsLockKeyCode = 0x39;

bool moves_pointer(EventType type) {
    switch (type) {
        case EventType::LeftMouseDown:
        case EventType::LeftMouseUp:
        case EventType::RightMouseDown:
        case EventType::RightMouseUp:
        case EventType::MouseMoved:
        case EventType::LeftMouseDragged:
        case EventType::RightMouseDragged:
        case EventType::OtherMouseDown:
        case EventType::OtherMouseUp:
        case EventType::OtherMouseDragged:
            return true;
        default:
            return false;
    }
}

}  // namespace

RecordingEventPoster::RecordingEventPoster(std::size_t capacity)
    : capacity_(capacity), layout_(std::make_shared<const KeyboardLayout>(KeyboardLayout::us())) {}

std::optional<EventSource> RecordingEventPoster::create_source(SourceState state) {
    std::lock_guard lock(mutex_);
    // After `fail_sources_after(2)` two sources are made and every later request fails until
    // `heal`; with 0 the first one fails already. Unset, there is no limit.
    if (sources_before_failure_) {
        if (*sources_before_failure_ == 0) return std::nullopt;
        --*sources_before_failure_;
    }
    return EventSource{state};
}

bool RecordingEventPoster::complete_event(InputEvent& event) {
    std::lock_guard lock(mutex_);
    // Tested first, so a failing event is left unchanged.
    if (failing_events_.contains(event.type)) return false;
    if (event.type == EventType::KeyDown || event.type == EventType::KeyUp) {
        if (caps_lock_) event.flags |= event_flags::kCapsLock;
    } else if (event.type == EventType::Null) {
        // A null event carries no position of its own, so it serves to ask where the pointer is.
        event.location = pointer_;
    }
    return true;
}

void RecordingEventPoster::post(const InputEvent& event) {
    std::lock_guard lock(mutex_);
    if (moves_pointer(event.type)) pointer_ = event.location;
    // The bound keeps `set` from throwing on a key code beyond the table; such an event is still
    // recorded.
    if ((event.type == EventType::KeyDown || event.type == EventType::KeyUp) && event.key_code < keys_down_.size()) {
        const bool down = event.type == EventType::KeyDown;
        // Toggles on the press and ignores the release: press, release, press from off gives on,
        // on, off.
        if (down && event.key_code == kCapsLockKeyCode) caps_lock_ = !caps_lock_;
        keys_down_.set(event.key_code, down);
    }
    events_.push_back(event);
    // Drops the oldest event beyond the capacity: with 3, the fourth post removes the first. The
    // pointer and key state keep the effect of dropped events.
    if (events_.size() > capacity_) events_.pop_front();
}

bool RecordingEventPoster::key_state(SourceState state, std::uint16_t key_code) {
    std::lock_guard lock(mutex_);
    // A private source sees none of the posted keys. For Caps Lock the other states answer whether
    // the lock is on, not whether the key is down.
    if (state == SourceState::Private) return false;
    if (key_code == kCapsLockKeyCode) return caps_lock_;
    return key_code < keys_down_.size() && keys_down_.test(key_code);
}

bool RecordingEventPoster::secure_event_input_enabled() {
    std::lock_guard lock(mutex_);
    // Scripted answers are used up one per call, then the fixed one holds: a script of true, false
    // over a fixed true answers true, false, true, true.
    if (scripted_secure_input_.empty()) return secure_input_;
    const bool answer = scripted_secure_input_.front();
    scripted_secure_input_.pop_front();
    return answer;
}

std::shared_ptr<const KeyboardLayout> RecordingEventPoster::current_keyboard_layout() {
    std::lock_guard lock(mutex_);
    return layout_;
}

std::vector<InputEvent> RecordingEventPoster::events() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
}

void RecordingEventPoster::clear() {
    std::lock_guard lock(mutex_);
    // Empties only the record; the pointer, pressed keys and Caps Lock stay as the events left
    // them.
    events_.clear();
}

Point RecordingEventPoster::pointer_location() const {
    std::lock_guard lock(mutex_);
    return pointer_;
}

void RecordingEventPoster::set_pointer_location(Point location) {
    std::lock_guard lock(mutex_);
    pointer_ = location;
}

void RecordingEventPoster::set_caps_lock(bool on) {
    std::lock_guard lock(mutex_);
    caps_lock_ = on;
}

void RecordingEventPoster::set_secure_event_input(bool enabled, std::vector<bool> scripted) {
    std::lock_guard lock(mutex_);
    secure_input_ = enabled;
    // Replaces whatever was left of an earlier script.
    scripted_secure_input_.assign(scripted.begin(), scripted.end());
}

void RecordingEventPoster::set_keyboard_layout(std::shared_ptr<const KeyboardLayout> layout) {
    std::lock_guard lock(mutex_);
    layout_ = std::move(layout);
}

void RecordingEventPoster::fail_sources_after(std::size_t successes) {
    std::lock_guard lock(mutex_);
    sources_before_failure_ = successes;
}

void RecordingEventPoster::fail_events(EventType type) {
    std::lock_guard lock(mutex_);
    failing_events_.insert(type);
}

void RecordingEventPoster::heal() {
    std::lock_guard lock(mutex_);
    sources_before_failure_.reset();
    failing_events_.clear();
}

}  // namespace lumaris::platform
