/*
 * Imitates a socket whose reads return data in chosen pieces, so that a reader can be tested
 * against awkward boundaries. Each read picks the next chunk size, copies that many bytes or fewer
 * from the current offset, and posts the result to the handler's executor. Once the data is used
 * up, reads report the end error, unless the stream is endless and starts over.
 */
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace lumaris::service::testing {

// A readable stream that hands its bytes out in the given chunk sizes (the last size repeats),
// then ends with `end`. With `endless` it never ends and repeats its bytes instead.
class ChunkedStream {
public:
    using executor_type = boost::asio::any_io_executor;

    ChunkedStream(executor_type executor, std::string data, std::vector<std::size_t> chunks,
                  boost::system::error_code end = boost::asio::error::eof, bool endless = false)
        : executor_(std::move(executor)),
          data_(std::move(data)),
          chunks_(std::move(chunks)),
          end_(end),
          endless_(endless) {}

    executor_type get_executor() const { return executor_; }
    std::size_t consumed() const { return consumed_; }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                boost::system::error_code error;
                std::size_t copied = 0;
                // Empty data still ends an endless stream: the offset returns to 0, which is also
                // the size, so the next check reports the end.
                if (endless_ && offset_ == data_.size()) offset_ = 0;
                if (offset_ == data_.size()) {
                    error = end_;
                } else {
                    // With sizes 3 and 5, ten bytes arrive as 3, 5 and 2. A size of 0 is raised to
                    // 1 so that every read makes progress, and an empty list offers all the data
                    // at once.
                    const std::size_t chunk =
                        chunks_.empty() ? data_.size()
                                        : std::max<std::size_t>(1, chunks_[std::min(next_chunk_, chunks_.size() - 1)]);
                    ++next_chunk_;
                    const std::size_t available = std::min(chunk, data_.size() - offset_);
                    // The copy also stops at the caller's buffer size. The uncopied rest of a
                    // chunk is not resumed as such; the next read applies the next chunk size from
                    // the new offset.
                    copied = boost::asio::buffer_copy(buffers, boost::asio::buffer(data_.data() + offset_, available));
                    offset_ += copied;
                    consumed_ += copied;
                }
                auto executor = boost::asio::get_associated_executor(handler, executor_);
                // Posting keeps the handler from running inside the initiating call, as Asio's
                // asynchronous operations promise. The result is captured by value, so the posted
                // work does not touch the stream.
                boost::asio::post(executor, [handler = std::move(handler), error, copied]() mutable {
                    std::move(handler)(error, copied);
                });
            },
            token, buffers);
    }

private:
    executor_type executor_;
    std::string data_;
    std::vector<std::size_t> chunks_;
    boost::system::error_code end_;
    bool endless_;
    std::size_t offset_ = 0;
    std::size_t next_chunk_ = 0;
    // Unlike offset_, this keeps growing when an endless stream starts over.
    std::size_t consumed_ = 0;
};

}  // namespace lumaris::service::testing
