/*
 * Tests the two steps around publishing a host's endpoint: noticing that the machine's IPv4
 * addresses changed, and deciding whether a capture response says anything new. The tracker tests
 * feed address samples in order to one tracker, because each verdict depends on the samples before
 * it. The publication tests start from one full response, alter a copy field by field and compare
 * the two, then check the line that announces the endpoint as ready.
 */
#include <gtest/gtest.h>

#include "host/gamestream_publication.hpp"

namespace lumaris::app {
namespace {

CaptureResponse endpointOn(const QString& localIp) {
    return {.success = true, .gameStreamRunning = true, .localIp = localIp, .port = 47989};
}

const Ipv4AddressSet kHome{QStringLiteral("192.168.1.20")};
const Ipv4AddressSet kOffice{QStringLiteral("10.0.0.5")};
const Ipv4AddressSet kOfficeAndHome{QStringLiteral("10.0.0.5"), QStringLiteral("192.168.1.20")};

// A change needs a candidate set that differs from the accepted one and is seen again in the next
// sample. In "moved", the first kOffice is a candidate, the second confirms it and becomes the
// accepted set, so the third reports nothing. In "one odd sample", the return to kHome drops the
// candidate, and the last kOffice counts as a first sighting again.
TEST(HostNetworkChangeTracker, ConfirmsAChangeOnlyWhenTwoSamplesInARowAgree) {
    const CaptureResponse endpoint = endpointOn(QStringLiteral("192.168.1.20"));
    // nullopt: an inconclusive lookup.
    const struct {
        const char* name;
        std::vector<std::optional<Ipv4AddressSet>> samples;
        // Holds one verdict per sample, read with the same index, so both lists of a case must
        // have the same length.
        std::vector<bool> confirmed;
    } cases[] = {
        {"steady", {kHome, kHome, kHome}, {false, false, false}},
        {"moved", {kHome, kOffice, kOffice, kOffice}, {false, false, true, false}},
        {"one odd sample", {kHome, kOffice, kHome, kOffice}, {false, false, false, false}},
        {"a lookup in between", {kHome, kOffice, std::nullopt, kOffice, kOffice}, {false, false, false, false, true}},
        {"an address added", {kHome, kOfficeAndHome, kOfficeAndHome}, {false, false, true}},
        {"first sample without the advertised address", {kOffice, kOffice}, {false, true}},
    };
    for (const auto& c : cases) {
        // A new tracker for each case keeps the accepted set and the candidate of one case out of
        // the next.
        HostNetworkChangeTracker tracker;
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            bool confirmed = false;
            if (c.samples[i]) {
                confirmed = tracker.observe(endpoint, *c.samples[i]);
            } else {
                // An inconclusive lookup gives no verdict and breaks the row: in "a lookup in
                // between", the kOffice before it no longer counts, so two more are needed.
                tracker.inconclusive();
            }
            EXPECT_EQ(confirmed, c.confirmed[i]) << c.name << ", sample " << i;
        }
    }
}

// With an empty local address there is nothing to hold the first sample against, so kOffice
// becomes the accepted set and its repeat is no change. After the reset, kHome is again a first
// sample, and it contains the advertised address.
TEST(HostNetworkChangeTracker, AnEndpointWithoutALanAddressAcceptsAnyFirstSample) {
    HostNetworkChangeTracker tracker;
    EXPECT_FALSE(tracker.observe(endpointOn(QString()), kOffice));
    EXPECT_FALSE(tracker.observe(endpointOn(QString()), kOffice));
    tracker.reset();
    EXPECT_FALSE(tracker.observe(endpointOn(QStringLiteral("192.168.1.20")), kHome));
}

TEST(GameStreamPublication, SamenessComparesEveryPublishedFieldInOrder) {
    const CaptureResponse base{.success = true,
                               .gameStreamRunning = true,
                               .localIp = QStringLiteral("192.0.2.2"),
                               .certificateSha256 = QString(64, u'a'),
                               .port = 47989,
                               .addresses = QStringList{"192.0.2.2:48989", "203.0.113.7:47989"},
                               .videoCandidates = QStringList{"192.0.2.2:48998"},
                               .audioCandidates = QStringList{"192.0.2.2:49000"},
                               .controlCandidates = QStringList{"192.0.2.2:48999"},
                               .registrationGeneration = 1};
    // The list of paired clients is not part of what is published, so a difference there must not
    // count as a new publication.
    CaptureResponse sameButForTheRest = base;
    sameButForTheRest.pairedClients = QStringList{"viewer-1"};
    EXPECT_TRUE(gameStreamRegistrationPublicationIsSame(base, sameButForTheRest));

    // Each entry alters one field. The address entry swaps the same two strings, so a comparison
    // that ignored order would fail it, and the audio entry sets a missing list against a present
    // one.
    const std::vector<std::pair<const char*, std::function<void(CaptureResponse&)>>> changes = {
        {"generation", [](CaptureResponse& r) { r.registrationGeneration = 2; }},
        {"address order",
         [](CaptureResponse& r) {
             r.addresses = QStringList{"203.0.113.7:47989", "192.0.2.2:48989"};
         }},
        {"no audio list", [](CaptureResponse& r) { r.audioCandidates.reset(); }},
        {"local address", [](CaptureResponse& r) { r.localIp = QStringLiteral("192.0.2.3"); }},
        {"fingerprint", [](CaptureResponse& r) { r.certificateSha256 = QString(64, u'b'); }},
    };
    for (const auto& [name, change] : changes) {
        // Starts from the base again, so a mismatch can come only from this entry's change.
        CaptureResponse changed = base;
        change(changed);
        EXPECT_FALSE(gameStreamRegistrationPublicationIsSame(base, changed)) << name;
    }
}

// Each address shows the port once: the host lists addresses with their port or without.
TEST(GameStreamPublication, TheReadyLineNamesEachAddressWithItsPortOnce) {
    CaptureResponse endpoint;
    endpoint.port = 47989;
    endpoint.videoCandidates = QStringList{"10.78.0.1:47998"};
    endpoint.audioCandidates = QStringList{"10.78.0.1:48000"};
    endpoint.controlCandidates = QStringList{"10.78.0.1:47999"};
    const struct {
        QStringList addresses;
        const char* shown;
    } cases[] = {
        {{"10.78.0.1:47989"}, "10.78.0.1:47989"},
        {{"10.78.0.1"}, "10.78.0.1:47989"},
        {{"10.78.0.1", "192.168.4.2:47989"}, "10.78.0.1:47989, 192.168.4.2:47989"},
    };
    for (const auto& c : cases) {
        endpoint.addresses = c.addresses;
        EXPECT_EQ(gameStreamReadyText(endpoint).toStdString(),
                  std::string("GameStream host ready on ") + c.shown +
                      " (video=10.78.0.1:47998, audio=10.78.0.1:48000, control=10.78.0.1:47999)");
    }
}

}  // namespace
}  // namespace lumaris::app
