#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace lumaris::service {

// A text that may carry a secret (a launch token, session keys in a reply): wiped when it goes
// away and when it is moved from. Growing past the reserved capacity would leave a copy in
// freed memory, so builders reserve what they need first.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : text_(text) {}
    // Takes the text over and wipes what a short text leaves behind in `text`.
    explicit SecretString(std::string&& text) : text_(std::move(text)) { wipe(text); }
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe(text_);
            text_ = std::move(other.text_);
            wipe(other.text_);
        }
        return *this;
    }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipe(text_); }

    std::string_view view() const { return text_; }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

    void reserve(std::size_t capacity) { text_.reserve(capacity); }
    void append(std::string_view text) { text_.append(text); }

    // Overwrites a string's whole buffer with zeros and empties it.
    static void wipe(std::string& text) noexcept {
        OPENSSL_cleanse(text.data(), text.capacity());
        text.clear();
    }

private:
    std::string text_;
};

}  // namespace lumaris::service
