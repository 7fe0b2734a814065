/*
 * Listings of generated entries go through listResponseTexts(), and the resulting JSON texts are
 * checked for size, fields and order. One test compares the exact text of a listing that fits, the
 * others parse each part and join the names again. Joining them shows at once whether an entry was
 * lost, repeated or moved between parts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "host/host_file_list_response.hpp"

// How a listing is cut into "list_response" messages that each fit the channel.
namespace lumaris::app {
namespace {

std::vector<HostFileEntry> entriesNamed(int count, std::size_t nameLength) {
    std::vector<HostFileEntry> entries;
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        // Pads with 'n' or cuts to the exact length, so nameLength must hold the digits of the
        // largest number or names repeat: 7 with length 3 becomes "7nn".
        name.resize(nameLength, 'n');
        entries.push_back({name, "/home/u/" + name, false, i, "2024-05-12T08:00:00.000"});
    }
    return entries;
}

std::vector<std::string> namesIn(const std::vector<std::string>& texts) {
    std::vector<std::string> names;
    for (const std::string& text : texts) {
        const auto part = nlohmann::json::parse(text);
        // Keeps the order of messages and of entries within them, duplicates included, so a plain
        // comparison with the input finds any difference.
        for (const auto& entry : part["entries"]) names.push_back(entry["name"]);
    }
    return names;
}

TEST(HostFileListResponseTest, AListingThatFitsIsOneMessageAsBefore) {
    const auto texts = listResponseTexts(std::string("r1"), "/home/u", entriesNamed(2, 1));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(
        texts.front(),
        R"({"type":"list_response","request_id":"r1","path":"/home/u","entries":[)"
        R"({"name":"0","path":"/home/u/0","is_directory":false,"size":0,"modified_time":"2024-05-12T08:00:00.000"},)"
        R"({"name":"1","path":"/home/u/1","is_directory":false,"size":1,"modified_time":"2024-05-12T08:00:00.000"}]})");
    EXPECT_EQ(listResponseTexts(std::nullopt, "/home/u", {}).front(),
              R"({"type":"list_response","request_id":null,"path":"/home/u","entries":[]})");
}

TEST(HostFileListResponseTest, ALongListingIsCutIntoPartsUnderTheLimitThatTheLastCompletes) {
    const auto entries = entriesNamed(1000, 60);
    // An entry here takes a little over 220 bytes as JSON, so a limit of 1000 leaves room for at
    // most four beside the surrounding fields.
    for (const std::size_t limit : {std::size_t{1000}, std::size_t{4096}, kFileMessageLimit}) {
        const auto texts = listResponseTexts(std::string("r2"), "/home/u", entries, limit);
        ASSERT_GE(texts.size(), 2u) << limit;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_LE(texts[i].size(), limit) << i;
            const auto part = nlohmann::json::parse(texts[i]);
            EXPECT_EQ(part["type"], "list_response");
            EXPECT_EQ(part["request_id"], "r2");
            EXPECT_EQ(part["path"], "/home/u");
            EXPECT_FALSE(part["entries"].empty());
            EXPECT_EQ(part.contains("more"), i + 1 < texts.size()) << i;
            // The default of true lets the last part pass, where "more" is absent; in the earlier
            // parts the stored value itself must be true.
            EXPECT_EQ(part.value("more", true), true) << i;
        }
        std::vector<std::string> expected;
        for (const auto& entry : entries) expected.push_back(entry.name);
        EXPECT_EQ(namesIn(texts), expected) << limit;
    }
}

TEST(HostFileListResponseTest, AnEntryLargerThanTheLimitGoesAlone) {
    auto entries = entriesNamed(3, 10);
    // Only the name grows, to 2000 bytes, which alone exceeds the limit of 1000. The small entries
    // around it cannot share a message without changing the order, hence three messages.
    entries[1].name = std::string(2000, 'x');
    const auto texts = listResponseTexts(std::string("r3"), "/home/u", entries, 1000);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_GT(texts[1].size(), 1000u);
    EXPECT_EQ(namesIn(texts), (std::vector<std::string>{entries[0].name, entries[1].name, entries[2].name}));
}

}  // namespace
}  // namespace lumaris::app
