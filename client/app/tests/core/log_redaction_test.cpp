/*
 * Checks that secret values in a message give way to a marker while the text around them stays as
 * it was.
 */
#include "core/log_redaction.hpp"

#include <gtest/gtest.h>

namespace lumaris::app {
namespace {

TEST(LogRedaction, SecretValuesAreReplacedAndTheRestKept) {
    struct Case {
        const char* message;
        const char* expected;
    };
    // A value ends at an ampersand, a space, a comma or a quote, and the key keeps its spelling,
    // as in Token=. Without an equals sign, or with nothing after it, the message is unchanged.
    const Case cases[] = {
        {"wss://h/ws?token=abc.def-ghi", "wss://h/ws?token=<redacted>"},
        {"/launch?uniqueid=1&launch_token=Zm9v_YmFy&x=2", "/launch?uniqueid=1&launch_token=<redacted>&x=2"},
        {"refresh_token=r1 access_token=a1", "refresh_token=<redacted> access_token=<redacted>"},
        {"Authorization: Bearer eyJ.a.b", "Authorization: Bearer <redacted>"},
        {"authorization: bearer   xyz, next", "authorization: bearer   <redacted>, next"},
        {"{\"url\":\"https://h/?Token=T\"}", "{\"url\":\"https://h/?Token=<redacted>\"}"},
        {"no secrets here: token count 3", "no secrets here: token count 3"},
        {"token=", "token="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redactSecrets(QString::fromUtf8(c.message)).toStdString(), c.expected) << c.message;
    }
}

}  // namespace
}  // namespace lumaris::app
