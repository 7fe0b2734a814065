/*
 * Pins the exact bytes of a serialized response, including the default JSON content type, the
 * computed length and the header that ends the connection.
 */
#include "http_message.hpp"

#include <gtest/gtest.h>

namespace lumaris::dev_service {
namespace {

TEST(HttpMessage, ResponsesCloseTheConnection) {
    EXPECT_EQ(serializeHttpResponse({.status = 404, .body = "{}"}),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n{}");
}

}  // namespace
}  // namespace lumaris::dev_service
