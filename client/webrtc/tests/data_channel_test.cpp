#include "engine_receipts.hpp"
#include "event_wait.hpp"
#include "loop_turns.hpp"
#include "loopback_peers.hpp"
#include "owner_thread_relay.hpp"
#include "sdp_message_size.hpp"

#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>

namespace lumaris::webrtc {
namespace {

using testing::EngineReceipts;
using testing::holdsWithoutTheLoop;
using testing::LoopbackPeers;
using testing::LoopTurns;
using testing::waitUntil;

// A channel pair: the host's end and the viewer's end of one label, both open.
struct ChannelPair {
    std::shared_ptr<DataChannel> host;
    std::shared_ptr<DataChannel> viewer;
};

class DataChannelTest : public ::testing::Test {
protected:
    DataChannelTest() : DataChannelTest(EngineOptions{.audioOutput = ""}) {}
    explicit DataChannelTest(EngineOptions options) : factory_(std::move(options)) {}

    // Creates the channels on the offerer, negotiates, and waits until both ends of each are open.
    std::vector<ChannelPair> open(const std::vector<std::pair<std::string, DataChannelInit>>& channels) {
        std::vector<ChannelPair> pairs;
        for (const auto& [label, init] : channels) {
            auto created = peers_.offerer().createDataChannel(label, init);
            EXPECT_TRUE(created) << created.error().message();
            if (!created) return {};
            pairs.push_back({*created, nullptr});
        }
        QObject::connect(&peers_.answerer(), &PeerConnection::dataChannelReceived,
                         [&pairs](std::shared_ptr<DataChannel> channel) {
                             for (auto& pair : pairs) {
                                 if (pair.host->label() == channel->label()) pair.viewer = channel;
                             }
                         });
        const auto error = peers_.negotiate();
        EXPECT_FALSE(error) << error->message();
        const bool opened = waitUntil([&] {
            return std::ranges::all_of(pairs, [](const ChannelPair& pair) {
                return pair.viewer && pair.viewer->state() == DataChannelState::Open &&
                       pair.host->state() == DataChannelState::Open;
            });
        });
        EXPECT_TRUE(opened);
        QObject::disconnect(&peers_.answerer(), &PeerConnection::dataChannelReceived, nullptr, nullptr);
        return opened ? pairs : std::vector<ChannelPair>{};
    }

    PeerConnectionFactory factory_;
    LoopbackPeers peers_{factory_};
};

TEST_F(DataChannelTest, CarryTextBothWaysOrderedAndUnordered) {
    DataChannelInit realtime;
    realtime.ordered = false;
    realtime.maxRetransmits = 0;
    const auto pairs = open({{"input-reliable", {}}, {"input-realtime", realtime}});
    ASSERT_EQ(pairs.size(), 2u);

    constexpr int kMessages = 200;
    for (const ChannelPair& pair : pairs) {
        std::vector<std::string> atViewer;
        std::vector<std::string> atHost;
        QObject::connect(pair.viewer.get(), &DataChannel::messageReceived, [&](const DataChannelMessage& message) {
            EXPECT_FALSE(message.isBinary());
            atViewer.emplace_back(message.text());
        });
        QObject::connect(pair.host.get(), &DataChannel::messageReceived,
                         [&](const DataChannelMessage& message) { atHost.emplace_back(message.text()); });
        std::vector<std::string> sent;
        for (int index = 0; index < kMessages; ++index) {
            sent.push_back(R"({"type":"mouse","x":)" + std::to_string(index) + "}");
            ASSERT_TRUE(pair.host->send(std::string_view(sent.back())));
            ASSERT_TRUE(pair.viewer->send(std::string_view(sent.back())));
        }
        ASSERT_TRUE(waitUntil([&] { return atViewer.size() == sent.size() && atHost.size() == sent.size(); }))
            << pair.host->label() << ": " << atViewer.size() << " and " << atHost.size() << " arrived";
        if (pair.host->label() == "input-reliable") {
            EXPECT_EQ(atViewer, sent);
            EXPECT_EQ(atHost, sent);
        } else {
            std::ranges::sort(atViewer);
            std::ranges::sort(atHost);
            std::ranges::sort(sent);
            EXPECT_EQ(atViewer, sent);
            EXPECT_EQ(atHost, sent);
        }
    }
}

// A peer that ignores the 64 KiB a connection announces sends larger messages, which the transport
// hands the channel in pieces of about 64 KiB, or whole: each such message is refused once, no
// piece of it is delivered, and the messages around it arrive. The transport marks no message's
// end, so the one right after a refused message is lost when that came whole: a spare goes there,
// once every piece before it has reached the engine.
TEST_F(DataChannelTest, AMessageOverTheAnnouncedSizeIsRefusedWholeAndTheOthersArrive) {
    peers_.ignoreAnnouncedMessageSize(16u << 20);
    const auto pairs = open({{"input-reliable", {}}});
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(testing::statedMaxMessageSize(peers_.answerSdp()).value_or(64 * 1024), kMaximumMessageSize)
        << "the answer announces the size that is enforced";
    const ChannelPair& pair = pairs.front();
    std::vector<std::string> arrived;
    int refused = 0;
    QObject::connect(pair.viewer.get(), &DataChannel::messageReceived, [&](const DataChannelMessage& message) {
        const std::string_view text = message.text();
        if (text != "spare") arrived.push_back(std::string(text.substr(0, 1)) + std::to_string(text.size()));
    });
    QObject::connect(pair.viewer.get(), &DataChannel::oversizedMessageRefused, [&] { ++refused; });
    const EngineReceipts engine;
    std::size_t sentBytes = 0;
    const auto send = [&](std::string text) {
        sentBytes += text.size();
        return pair.host->send(std::string_view(text)) && holdsWithoutTheLoop([&] {
                   std::size_t bytes = 0;
                   for (const auto& receipt : engine.receipts()) bytes += receipt.size;
                   return bytes == sentBytes;
               });
    };
    const std::pair<char, std::size_t> sent[] = {{'a', 10},     {'b', 70'000},  {'c', 20},      {'d', 1'000'000},
                                                 {'e', 65'536}, {'f', 300'000}, {'g', 131'072}, {'h', 30}};
    int oversized = 0;
    for (const auto& [fill, size] : sent) {
        ASSERT_TRUE(send(std::string(size, fill))) << size;
        if (size <= kMaximumMessageSize) continue;
        ++oversized;
        ASSERT_TRUE(send("spare"));
    }
    ASSERT_TRUE(waitUntil([&] { return arrived.size() == 4 && refused == oversized; }))
        << arrived.size() << " arrived, " << refused << " refused";
    EXPECT_EQ(arrived, (std::vector<std::string>{"a10", "c20", "e65536", "h30"}));
    EXPECT_GT(engine.receipts().size(), sizeof sent / sizeof sent[0] + oversized) << "the transport cut some up";
    EXPECT_FALSE(waitUntil([&] { return arrived.size() > 4 || refused > oversized; }, std::chrono::milliseconds(300)));
}

// 20 MiB in pieces the size of file-transfer chunks, paced by bufferedAmount: sending stops
// above 4 MiB queued and resumes when the low-threshold event reports 1 MiB.
TEST_F(DataChannelTest, TwentyMebibytesWithFlowControlArriveIntact) {
    const auto pairs = open({{"file", {}}});
    ASSERT_EQ(pairs.size(), 1u);
    const ChannelPair& pair = pairs.front();

    constexpr std::size_t kTotal = 20u << 20;
    constexpr std::size_t kPiece = 61'440;
    constexpr std::uint64_t kHigh = 4u << 20;
    constexpr std::uint64_t kLow = 1u << 20;
    std::vector<std::byte> payload(kTotal);
    std::uint32_t state = 12345;
    for (auto& byte : payload) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::byte>(state >> 24);
    }

    std::vector<std::byte> received;
    received.reserve(kTotal);
    QObject::connect(pair.viewer.get(), &DataChannel::messageReceived, [&](const DataChannelMessage& message) {
        ASSERT_TRUE(message.isBinary());
        received.insert(received.end(), message.binary().begin(), message.binary().end());
    });

    pair.host->setBufferedAmountLowThreshold(kLow);
    EXPECT_EQ(pair.host->bufferedAmountLowThreshold(), kLow);
    std::size_t sent = 0;
    int lowEvents = 0;
    std::uint64_t highestBuffered = 0;
    auto pump = [&] {
        while (sent < kTotal && pair.host->bufferedAmount() < kHigh) {
            const std::size_t size = std::min(kPiece, kTotal - sent);
            ASSERT_TRUE(pair.host->send(std::span(payload).subspan(sent, size)));
            sent += size;
            highestBuffered = std::max(highestBuffered, pair.host->bufferedAmount());
        }
    };
    QObject::connect(pair.host.get(), &DataChannel::bufferedAmountLow, [&] {
        ++lowEvents;
        pump();
    });
    pump();

    // A bound, not a speed target: on a loaded machine the sanitizer build moves 20 MiB slowly.
    ASSERT_TRUE(waitUntil([&] { return received.size() >= kTotal; }, std::chrono::seconds(120)))
        << received.size() << " of " << kTotal << " bytes arrived";
    EXPECT_EQ(received.size(), kTotal);
    EXPECT_TRUE(received == payload);
    EXPECT_GT(lowEvents, 0);
    EXPECT_LT(highestBuffered, kHigh + kPiece);
    EXPECT_TRUE(waitUntil([&] { return pair.host->bufferedAmount() == 0; }));
}

// The channels of one connection share one queue to the owner's thread: messages sent alternately
// on two of them while the owner's loop is busy reach it in the order the engine received them,
// a few per turn of the loop rather than all in one.
TEST_F(DataChannelTest, MessagesOfTwoChannelsReachTheOwnerInTheOrderTheyArrivedOverManyTurns) {
    DataChannelInit realtime;
    realtime.ordered = false;
    const auto pairs = open({{"input-reliable", {}}, {"input-realtime", realtime}});
    ASSERT_EQ(pairs.size(), 2u);
    std::vector<std::string> atOwner;
    for (const ChannelPair& pair : pairs) {
        QObject::connect(pair.viewer.get(), &DataChannel::messageReceived,
                         [&atOwner](const DataChannelMessage& message) { atOwner.emplace_back(message.text()); });
    }
    const EngineReceipts engine;
    constexpr int kMessages = 4000;
    std::vector<std::string> sent;
    for (int index = 0; index < kMessages; ++index) {
        sent.push_back(R"({"type":"mouse","n":)" + std::to_string(index) + "}");
        ASSERT_TRUE(pairs[index % 2].host->send(std::string_view(sent.back())));
    }
    ASSERT_TRUE(holdsWithoutTheLoop([&] { return engine.receipts().size() == sent.size(); }))
        << engine.receipts().size() << " of " << sent.size() << " reached the engine";
    std::vector<std::string> arrived;
    for (const auto& receipt : engine.receipts()) arrived.push_back(receipt.text);

    LoopTurns loop;
    ASSERT_TRUE(waitUntil([&] { return atOwner.size() == sent.size(); }, std::chrono::seconds(60)));
    EXPECT_EQ(atOwner, arrived);
    EXPECT_GE(loop.turns(), kMessages / static_cast<int>(OwnerThreadRelay::kDeliveriesPerTurn) / 2);
}

// Messages that take long to handle, arriving all at once, get the owner's loop one at a time:
// its timers and other events run between any two of them, not after a batch.
TEST_F(DataChannelTest, MessagesThatTakeLongToHandleGetTheLoopOneAtATime) {
    const auto pairs = open({{"input-reliable", {}}});
    ASSERT_EQ(pairs.size(), 1u);
    constexpr auto kHandling = 2 * OwnerThreadRelay::kDeliveryTimePerTurn;
    int handled = 0;
    int sinceTimer = 0;
    int mostBetweenTimers = 0;
    QObject::connect(pairs[0].viewer.get(), &DataChannel::messageReceived, [&](const DataChannelMessage&) {
        const auto until = std::chrono::steady_clock::now() + kHandling;
        while (std::chrono::steady_clock::now() < until) {
        }
        ++handled;
        mostBetweenTimers = std::max(mostBetweenTimers, ++sinceTimer);
    });
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&sinceTimer] { sinceTimer = 0; });
    timer.start();

    const EngineReceipts engine;
    constexpr int kMessages = 64;
    for (int index = 0; index < kMessages; ++index)
        ASSERT_TRUE(pairs[0].host->send(std::string_view("slow " + std::to_string(index))));
    ASSERT_TRUE(holdsWithoutTheLoop([&] { return engine.count("input-reliable") == kMessages; }));
    ASSERT_TRUE(waitUntil([&] { return handled == kMessages; }, std::chrono::seconds(60)));
    EXPECT_LE(mostBetweenTimers, 2);
}

class DataChannelReceiveLimitTest : public DataChannelTest {
protected:
    static constexpr std::size_t kLimit = 1u << 20;
    DataChannelReceiveLimitTest()
        : DataChannelTest(EngineOptions{.audioOutput = "", .dataChannelReceiveLimit = kLimit}) {}
};

// What a peer sends while the receiving loop is busy waits for it up to the engine's limit per
// channel, and arrives whole and in order; a channel whose peer gets further ahead is closed and
// its waiting messages dropped, while the other channels of the connection lose nothing.
TEST_F(DataChannelReceiveLimitTest, AChannelFarAheadOfTheReaderIsClosedTheOthersLoseNothing) {
    const auto pairs = open({{"input-reliable", {}}, {"file", {}}, {"input-realtime", {}}});
    ASSERT_EQ(pairs.size(), 3u);
    const ChannelPair& input = pairs[0];
    const ChannelPair& file = pairs[1];
    const ChannelPair& spare = pairs[2];
    const std::string piece(60'000, 'x');
    std::vector<std::string> atInput;
    int pieces = 0;
    int exceeded = 0;
    QObject::connect(input.viewer.get(), &DataChannel::messageReceived,
                     [&](const DataChannelMessage& message) { atInput.emplace_back(message.text()); });
    QObject::connect(file.viewer.get(), &DataChannel::messageReceived,
                     [&](const DataChannelMessage& message) { pieces += message.text() == piece ? 1 : 0; });
    QObject::connect(file.viewer.get(), &DataChannel::receiveLimitExceeded, [&] { ++exceeded; });

    const EngineReceipts engine;
    int sentPieces = 0;
    std::vector<std::string> sentInput;
    const auto sendPieces = [&](int count) {
        for (int index = 0; index < count; ++index, ++sentPieces) {
            ASSERT_TRUE(file.host->send(std::string_view(piece)));
            sentInput.push_back("input " + std::to_string(sentPieces));
            ASSERT_TRUE(input.host->send(std::string_view(sentInput.back())));
        }
    };
    // Within the limit: everything waits, then arrives.
    constexpr int kWithin = 16;
    static_assert(kWithin * (60'000 + ReceiveQueue::kMessageCost) <= kLimit);
    sendPieces(kWithin);
    ASSERT_TRUE(holdsWithoutTheLoop([&] { return engine.count("file") == kWithin; }));
    ASSERT_TRUE(waitUntil([&] { return pieces == kWithin && atInput.size() == sentInput.size(); }));
    EXPECT_EQ(file.viewer->state(), DataChannelState::Open);

    // Past it: the file channel goes, the input channel's messages queued among its pieces stay.
    // The close waits until the host has written its last piece: GStreamer's SCTP layer wedges the
    // whole association when a channel closes while its sender is partway through a message.
    sendPieces(48);
    ASSERT_TRUE(holdsWithoutTheLoop([&] { return engine.count("file") == static_cast<std::size_t>(sentPieces); }));
    ASSERT_TRUE(holdsWithoutTheLoop([&] { return engine.count("input-reliable") == sentInput.size(); }));
    EXPECT_TRUE(waitUntil([&] { return file.viewer->state() == DataChannelState::Closed; }));
    EXPECT_TRUE(waitUntil([&] { return file.host->state() == DataChannelState::Closed; }));
    EXPECT_EQ(exceeded, 1);
    EXPECT_LT(pieces, sentPieces);
    EXPECT_TRUE(waitUntil([&] { return atInput.size() == sentInput.size(); }));
    EXPECT_EQ(atInput, sentInput);
    EXPECT_EQ(input.viewer->state(), DataChannelState::Open);
    EXPECT_EQ(spare.viewer->state(), DataChannelState::Open);
    ASSERT_TRUE(input.host->send(std::string_view("after")));
    EXPECT_TRUE(waitUntil([&] { return !atInput.empty() && atInput.back() == "after"; }));
}

// The engine's warnings while a test runs, read back once it is done.
class WarningLines {
public:
    WarningLines() {
        lines().clear();
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg) lines() << text;
        });
    }
    ~WarningLines() { qInstallMessageHandler(previous_); }
    static QStringList& lines() {
        static QStringList captured;
        return captured;
    }

private:
    QtMessageHandler previous_;
};

class DataChannelConnectionLimitTest : public DataChannelTest {
protected:
    static constexpr std::size_t kChannelLimit = 1u << 20;
    static constexpr std::size_t kConnectionLimit = 2u << 20;
    DataChannelConnectionLimitTest()
        : DataChannelTest(EngineOptions{.audioOutput = "",
                                        .dataChannelReceiveLimit = kChannelLimit,
                                        .connectionReceiveLimit = kConnectionLimit}) {}
};

// A peer that opens many channels and sends on all of them, each within its own limit, while the
// receiving loop is busy: what waits for the loop stays within the connection's limit, each
// channel either arrives whole or is closed with what it held, and one warning says so.
TEST_F(DataChannelConnectionLimitTest, ManyChannelsTogetherHoldNoMoreThanTheConnectionsLimit) {
    constexpr int kChannels = 16;
    constexpr int kPieces = 8;
    constexpr std::size_t kPiece = 60'000;
    static_assert(kPieces * (kPiece + ReceiveQueue::kMessageCost) < kChannelLimit);
    static_assert(kChannels * kPieces * kPiece > 2 * kConnectionLimit);
    std::vector<std::pair<std::string, DataChannelInit>> labels;
    for (int index = 0; index < kChannels; ++index)
        labels.emplace_back("extra-" + std::to_string(index), DataChannelInit{});
    const auto pairs = open(labels);
    ASSERT_EQ(pairs.size(), static_cast<std::size_t>(kChannels));

    struct Received {
        int pieces = 0;
        bool exceeded = false;
    };
    std::vector<Received> received(kChannels);
    for (int index = 0; index < kChannels; ++index) {
        QObject::connect(pairs[index].viewer.get(), &DataChannel::messageReceived,
                         [&received, index](const DataChannelMessage&) { ++received[index].pieces; });
        QObject::connect(pairs[index].viewer.get(), &DataChannel::receiveLimitExceeded,
                         [&received, index] { received[index].exceeded = true; });
    }
    const WarningLines warnings;
    const EngineReceipts engine;
    const std::string piece(kPiece, 'x');
    for (int round = 0; round < kPieces; ++round) {
        for (const ChannelPair& pair : pairs) ASSERT_TRUE(pair.host->send(std::string_view(piece)));
    }
    ASSERT_TRUE(holdsWithoutTheLoop([&] { return engine.receipts().size() == std::size_t{kChannels * kPieces}; }));

    // Nothing was read while it all arrived: what is read now is what waited.
    ASSERT_TRUE(waitUntil([&] {
        return std::ranges::all_of(pairs, [](const ChannelPair& pair) {
            return pair.viewer->state() == DataChannelState::Open || pair.viewer->state() == DataChannelState::Closed;
        });
    }));
    LoopTurns settle;
    waitUntil([&] { return settle.turns() > 200; });
    int delivered = 0;
    int closed = 0;
    for (int index = 0; index < kChannels; ++index) {
        delivered += received[index].pieces;
        if (received[index].exceeded) {
            ++closed;
            EXPECT_TRUE(waitUntil([&] { return pairs[index].viewer->state() == DataChannelState::Closed; }));
        } else {
            EXPECT_EQ(received[index].pieces, kPieces) << "channel " << index;
            EXPECT_EQ(pairs[index].viewer->state(), DataChannelState::Open) << "channel " << index;
        }
    }
    EXPECT_LE(static_cast<std::size_t>(delivered) * (kPiece + ReceiveQueue::kMessageCost), kConnectionLimit);
    EXPECT_GT(closed, 0);
    EXPECT_EQ(warnings.lines().filter(QStringLiteral("connection's receive limit")).size(), 1)
        << warnings.lines().join(u'\n').toStdString();
}

// A close waits for what was queued to leave; meanwhile the channel takes no more messages, and
// once the queue has gone both ends close.
TEST_F(DataChannelTest, AChannelWhoseCloseWasAskedForTakesNoMoreMessagesAndCloses) {
    const auto pairs = open({{"file", {}}});
    ASSERT_EQ(pairs.size(), 1u);
    const std::string piece(60'000, 'x');
    for (int index = 0; index < 8; ++index) ASSERT_TRUE(pairs[0].host->send(std::string_view(piece)));
    pairs[0].host->close();
    EXPECT_FALSE(pairs[0].host->send(std::string_view("after the close")));

    EXPECT_TRUE(waitUntil([&] {
        return pairs[0].host->state() == DataChannelState::Closed &&
               pairs[0].viewer->state() == DataChannelState::Closed;
    }));
}

// What a channel received and its owner has not read yet is dropped once the owner closes it.
TEST_F(DataChannelTest, AChannelClosedByItsReaderDeliversNothingOfWhatWaited) {
    const auto pairs = open({{"file", {}}});
    ASSERT_EQ(pairs.size(), 1u);
    int delivered = 0;
    QObject::connect(pairs[0].viewer.get(), &DataChannel::messageReceived,
                     [&](const DataChannelMessage&) { ++delivered; });
    const EngineReceipts engine;
    const std::string piece(60'000, 'x');
    for (int index = 0; index < 8; ++index) ASSERT_TRUE(pairs[0].host->send(std::string_view(piece)));
    ASSERT_TRUE(holdsWithoutTheLoop([&] { return engine.count("file") == 8; }));

    pairs[0].viewer->close();
    EXPECT_TRUE(waitUntil([&] {
        return pairs[0].host->state() == DataChannelState::Closed &&
               pairs[0].viewer->state() == DataChannelState::Closed;
    }));
    EXPECT_EQ(delivered, 0);
}

// A connection closed while its sender waits for room that a departed peer will never make comes
// down within the channel-close bound: GStreamer's SCTP encoder would otherwise hold the teardown
// until the association gives up, minutes later.
TEST_F(DataChannelTest, AConnectionWhosePeerLeftMidTransferClosesPromptly) {
    using namespace std::chrono_literals;
    const auto pairs = open({{"file", {}}});
    ASSERT_EQ(pairs.size(), 1u);
    const std::string piece(60'000, 'x');
    for (int index = 0; index < 512; ++index) ASSERT_TRUE(pairs[0].host->send(std::string_view(piece)));
    ASSERT_TRUE(testing::await(peers_.answerer().close(), 10s));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::await(peers_.closeOfferer(), 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(DataChannelTest, RefusesOptionsThatContradictEachOther) {
    const auto with = [](auto change) {
        DataChannelInit init;
        change(init);
        return init;
    };
    const std::vector<std::pair<const char*, DataChannelInit>> refused = {
        {"both limits", with([](auto& i) {
             i.maxRetransmits = 0;
             i.maxPacketLifeTime = 100;
         })},
        {"negative retransmits", with([](auto& i) { i.maxRetransmits = -1; })},
        {"retransmits above 65535", with([](auto& i) { i.maxRetransmits = 65536; })},
        {"negotiated without id", with([](auto& i) { i.negotiated = true; })},
        {"negotiated with id 65535", with([](auto& i) {
             i.negotiated = true;
             i.id = 65535;
         })},
    };
    for (const auto& [name, init] : refused) {
        const auto created = peers_.offerer().createDataChannel("x", init);
        ASSERT_FALSE(created) << name;
        EXPECT_EQ(created.error().code, ErrorCode::InvalidDataChannelOptions) << name;
    }
    const auto beforeNegotiation = peers_.offerer().createDataChannel("input-reliable");
    ASSERT_TRUE(beforeNegotiation);
    EXPECT_EQ(beforeNegotiation.value()->state(), DataChannelState::Connecting);
    EXPECT_EQ(beforeNegotiation.value()->send(std::string_view("early")).error().code, ErrorCode::ChannelNotOpen);
}

}  // namespace
}  // namespace lumaris::webrtc
