/*
 * Checks how the payload of a peer disconnect notice is classified by three independent
 * predicates: whether the disconnect is terminal, whether a fresh GameStream should be tried, and
 * whether it carries recovery metadata. One table gives the payloads with their expected answers,
 * and a single loop puts each payload through all three functions.
 */
#include <gtest/gtest.h>

#include "json_object.hpp"
#include "signaling/peer_disconnect_notice.hpp"

namespace lumaris::app {
namespace {

std::optional<QJsonObject> payload(const char* json) {
    return testing::jsonObject(json);
}

struct NoticeCase {
    const char* name;
    std::optional<QJsonObject> payload;
    bool terminal;
    bool freshGameStream;
    bool recoveryMetadata;
};

TEST(PeerDisconnectNotice, ClassifiesPayloads) {
    // Only the JSON value true makes a disconnect final, not 1 or "true", and it needs a session
    // id that is not empty. An expired grace period is terminal with a session id, but calls for a
    // fresh GameStream when the id is absent or not text. Metadata depends on a key being present,
    // so even a null recoverable counts.
    const NoticeCase cases[] = {
        {"no payload", std::nullopt, false, false, false},
        {"empty payload", payload("{}"), false, false, false},
        {"final without a session", payload(R"({"session_id":"","final_disconnect":true})"), false, false, true},
        {"final with a session", payload(R"({"session_id":"s1","final_disconnect":true})"), true, false, true},
        {"final written as 1", payload(R"({"session_id":"s1","final_disconnect":1})"), false, false, true},
        {"final written as text", payload(R"({"session_id":"s1","final_disconnect":"true"})"), false, false, true},
        {"not recoverable", payload(R"({"session_id":"s1","recoverable":false})"), true, false, true},
        {"recoverable", payload(R"({"session_id":"s1","recoverable":true})"), false, false, true},
        {"explicit", payload(R"({"session_id":"s1","reason":"explicit"})"), true, false, true},
        {"authentication revoked", payload(R"({"session_id":"s1","reason":"authentication_revoked"})"), true, false,
         true},
        {"session ended", payload(R"({"session_id":"s1","reason":"session_ended"})"), true, false, true},
        {"grace expired with a session", payload(R"({"session_id":"s1","reason":"grace_expired"})"), true, false, true},
        {"grace expired alone", payload(R"({"reason":"grace_expired"})"), false, true, true},
        {"grace expired, session not text", payload(R"({"session_id":7,"reason":"grace_expired"})"), false, true, true},
        {"other reason", payload(R"({"session_id":"s1","reason":"network_lost"})"), false, false, true},
        {"only a null recoverable", payload(R"({"recoverable":null})"), false, false, true},
        {"unrelated keys", payload(R"({"peer_id":"p"})"), false, false, false},
    };
    for (const NoticeCase& c : cases) {
        // The trace adds the case name to a failure, since all rows share the same three checks.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peerDisconnectIsTerminal(c.payload), c.terminal);
        EXPECT_EQ(peerDisconnectShouldAttemptFreshGameStream(c.payload), c.freshGameStream);
        EXPECT_EQ(peerDisconnectHasRecoveryMetadata(c.payload), c.recoveryMetadata);
    }
}

}  // namespace
}  // namespace lumaris::app
