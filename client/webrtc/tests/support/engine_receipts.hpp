/*
 * Installs two GLib emission hooks on the data channel type, one for text and one for binary
 * messages, which both lead to one callback. The callback runs on whichever thread emits the
 * signal and appends a receipt to a list under a mutex. Readers on another thread take the same
 * mutex and get a copy or a count, so they never hold a reference into the growing list. Recording
 * begins with construction and ends with destruction.
 */
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace lumaris::webrtc::testing {

// Every message the engine's data channels of this process emit, in the order GStreamer emits
// them, recorded on GStreamer's threads before the engine sees it: what the owner's thread should
// then receive, read without turning the Qt loop.
class EngineReceipts {
public:
    struct Receipt {
        std::string label;
        std::string text;  // empty for binary messages
        std::size_t size;
    };

    EngineReceipts() {
        const GType type = GST_TYPE_WEBRTC_DATA_CHANNEL;
        // GObject registers a class's signals when the class is initialised. Taking a reference
        // forces that; without it the lookups below could find no signal if no channel had been
        // created yet.
        g_type_class_unref(g_type_class_ref(type));
        textHook_ = g_signal_add_emission_hook(g_signal_lookup("on-message-string", type), 0,
                                               &EngineReceipts::onEmitted, this, nullptr);
        dataHook_ = g_signal_add_emission_hook(g_signal_lookup("on-message-data", type), 0, &EngineReceipts::onEmitted,
                                               this, nullptr);
    }
    // The hooks carry this object's address, so they have to be gone before the list and the mutex
    // are.
    ~EngineReceipts() {
        const GType type = GST_TYPE_WEBRTC_DATA_CHANNEL;
        g_signal_remove_emission_hook(g_signal_lookup("on-message-string", type), textHook_);
        g_signal_remove_emission_hook(g_signal_lookup("on-message-data", type), dataHook_);
    }
    // A copy would share the hook ids and remove them a second time, while the hooks would still
    // point at the first object.
    EngineReceipts(const EngineReceipts&) = delete;
    EngineReceipts& operator=(const EngineReceipts&) = delete;

    std::vector<Receipt> receipts() const {
        std::lock_guard lock(mutex_);
        return receipts_;
    }
    std::size_t count(const std::string& label) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::ranges::count_if(receipts_, [&](const Receipt& receipt) { return receipt.label == label; }));
    }

private:
    // The first value is the channel that emits, the second its message.
    static gboolean onEmitted(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
        auto* self = static_cast<EngineReceipts*>(data);
        gchar* label = nullptr;
        // g_object_get hands out a newly allocated string, which is copied into the receipt and
        // then freed.
        g_object_get(g_value_get_object(&values[0]), "label", &label, nullptr);
        Receipt receipt{label != nullptr ? label : "", {}, 0};
        g_free(label);
        if (count > 1 && G_VALUE_HOLDS_STRING(&values[1])) {
            const gchar* text = g_value_get_string(&values[1]);
            receipt.text = text != nullptr ? text : "";
            // Counts bytes, not characters: "é" in UTF-8 gives 2.
            receipt.size = receipt.text.size();
        } else if (count > 1) {
            auto* bytes = static_cast<GBytes*>(g_value_get_boxed(&values[1]));
            receipt.size = bytes != nullptr ? g_bytes_get_size(bytes) : 0;
        }
        // Taken only now, so that the property and the payload are read without holding up
        // readers.
        std::lock_guard lock(self->mutex_);
        self->receipts_.push_back(std::move(receipt));
        // TRUE keeps the hook installed; FALSE would remove it after the first message.
        return TRUE;
    }

    mutable std::mutex mutex_;
    std::vector<Receipt> receipts_;
    gulong textHook_ = 0;
    gulong dataHook_ = 0;
};

}  // namespace lumaris::webrtc::testing
