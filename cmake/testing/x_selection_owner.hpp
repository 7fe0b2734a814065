/*
 * Acts as a second X client that holds the clipboard while a test talks to the display. start()
 * connects, takes the selection and confirms it on the caller's thread, and only then may a
 * serving thread take over the connection. That thread waits in serve() and passes events through
 * handle(): a request goes to answer(), and a property deletion goes to step(), which sends the
 * next piece of a large item. The two threads share the atomic counters and an eventfd, through
 * which the destructor ends the wait before it releases the connection.
 */
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumaris::testing {

// Another application that owns the CLIPBOARD selection of an X display, over a connection of its
// own: it offers one item under one target (answering TARGETS too, and handing data larger than
// one request in INCR steps) and counts the requests it gets. One that hangs takes the selection
// and then never reads its connection, so no request is ever answered.
class XSelectionOwner {
public:
    enum class Behaviour { Answer, Hang };

    // Owns the selection once this returns; empty when the display does not answer.
    static std::unique_ptr<XSelectionOwner> start(const std::string& display, std::string target, std::string data,
                                                  Behaviour behaviour = Behaviour::Answer) {
        std::unique_ptr<XSelectionOwner> owner(new XSelectionOwner(std::move(target), std::move(data)));
        // A failed connect() leaves a partly built object, which the destructor can clean up: the
        // thread is not joinable, wake_ may still be -1, and xcb_connect returns a connection
        // object to disconnect even on error.
        if (!owner->connect(display)) return nullptr;
        // The raw pointer stays valid because the object lives on the heap, cannot be copied, and
        // joins the thread before it goes away.
        if (behaviour == Behaviour::Answer) owner->thread_ = std::thread([raw = owner.get()] { raw->serve(); });
        return owner;
    }

    ~XSelectionOwner() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            // serve() polls without a timeout, so join() could wait forever unless this makes
            // wake_ readable.
            [[maybe_unused]] const auto written = write(wake_, &one, sizeof(one));
            thread_.join();
        }
        if (wake_ >= 0) close(wake_);
        if (connection_ != nullptr) xcb_disconnect(connection_);
    }

    XSelectionOwner(const XSelectionOwner&) = delete;
    XSelectionOwner& operator=(const XSelectionOwner&) = delete;

    // Every SelectionRequest answered so far, TARGETS included.
    int requests() const { return requests_.load(); }
    // Another client took the selection.
    bool lost() const { return lost_.load(); }

private:
    // Bytes of one INCR step, well below any server's request size.
    static constexpr std::size_t kIncrStep = 256 * 1024;

    struct Transfer {
        xcb_atom_t property;
        // Bytes of data_ already written; once it equals data_.size(), only the empty closing step
        // is left.
        std::size_t sent = 0;
    };

    XSelectionOwner(std::string target, std::string data) : target_name_(std::move(target)), data_(std::move(data)) {}

    // Waits for the server's reply. The 0 asks it to create an atom that does not exist yet, so
    // XCB_ATOM_NONE means that the request failed.
    xcb_atom_t intern(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    bool connect(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_) != 0) return false;
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // The window is never mapped; it exists to be the selection's owner, which X identifies by
        // window.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        clipboard_ = intern("CLIPBOARD");
        targets_ = intern("TARGETS");
        incr_ = intern("INCR");
        target_ = intern(target_name_.c_str());
        xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
        // Setting the owner has no reply of its own. Asking for the owner sends the buffered
        // requests, waits until the server has processed them, and shows whether the selection was
        // really taken.
        auto* owner =
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr);
        const bool owns = owner != nullptr && owner->owner == window_;
        std::free(owner);
        return owns;
    }

    void serve() {
        const int fd = xcb_get_file_descriptor(connection_);
        while (true) {
            // Events that xcb has already read into its queue no longer make the descriptor
            // readable, so the queue is drained before poll() blocks.
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                handle(*event);
                std::free(event);
            }
            // The answers are only buffered until here; without the flush the requestor would wait
            // while this thread sleeps.
            xcb_flush(connection_);
            if (xcb_connection_has_error(connection_) != 0) return;
            pollfd ready[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            poll(ready, 2, -1);
            if ((ready[1].revents & POLLIN) != 0) return;
        }
    }

    void handle(const xcb_generic_event_t& event) {
        // The top bit marks events that came from another client's SendEvent; masking it handles
        // them like the server's own.
        switch (event.response_type & 0x7f) {
            case XCB_SELECTION_REQUEST:
                answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
                break;
            case XCB_SELECTION_CLEAR:
                lost_ = true;
                break;
            case XCB_PROPERTY_NOTIFY:
                step(reinterpret_cast<const xcb_property_notify_event_t&>(event));
                break;
            default:
                break;
        }
    }

    void answer(const xcb_selection_request_event_t& request) {
        ++requests_;
        // Older clients may name no property; the convention is then to use the target atom as the
        // property's name.
        xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
        if (request.target == targets_) {
            const xcb_atom_t offered[] = {targets_, target_};
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 2,
                                offered);
        } else if (request.target == target_ && data_.size() <= kIncrStep) {
            // Exactly 262144 bytes still fit in this single write; one byte more takes the INCR
            // branch.
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, target_, 8,
                                static_cast<std::uint32_t>(data_.size()), data_.data());
        } else if (request.target == target_) {
            // The requestor deletes the announcement; each deletion asks for the next step.
            const std::uint32_t size = static_cast<std::uint32_t>(data_.size());
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            // Selected before the announcement is written, so that its deletion cannot be missed.
            // Event masks are kept per client, so the requestor's own mask on its window is
            // unaffected.
            xcb_change_window_attributes(connection_, request.requestor, XCB_CW_EVENT_MASK, &mask);
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, incr_, 32, 1, &size);
            // Keyed by window, so a further large request from the same window starts again from
            // byte 0.
            transfers_[request.requestor] = Transfer{property};
        } else {
            // A notification without a property tells the requestor that the conversion was
            // refused.
            property = XCB_ATOM_NONE;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        // Sent after the property is written: the server handles one client's requests in order,
        // so the requestor finds the data in place.
        xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
    }

    void step(const xcb_property_notify_event_t& event) {
        const auto found = transfers_.find(event.window);
        // The writes made here raise property events too, with the state for a new value; only the
        // deletion of this transfer's own property asks for more.
        if (found == transfers_.end() || event.atom != found->second.property || event.state != XCB_PROPERTY_DELETE) {
            return;
        }
        Transfer& transfer = found->second;
        // For 600000 bytes the steps are 262144, 262144, 75712 and finally 0, the empty property
        // that marks the end.
        const std::size_t length = std::min(kIncrStep, data_.size() - transfer.sent);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, event.window, transfer.property, target_, 8,
                            static_cast<std::uint32_t>(length), data_.data() + transfer.sent);
        transfer.sent += length;
        // The empty step that ends the transfer has been written.
        if (length == 0) transfers_.erase(found);
    }

    std::string target_name_;
    std::string data_;
    xcb_connection_t* connection_ = nullptr;
    int wake_ = -1;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    xcb_atom_t target_ = XCB_ATOM_NONE;
    // Touched only by the serving thread, hence no lock.
    std::map<xcb_window_t, Transfer> transfers_;
    std::atomic<int> requests_{0};
    std::atomic<bool> lost_{false};
    std::thread thread_;
};

}  // namespace lumaris::testing
