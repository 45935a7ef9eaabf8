// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "messages/Message.h"
#include "messages/MessageQueue.h"

namespace pkv {
namespace {

TEST(Message, BareCodeAndRecordHoldingOnlyTheCodeAreTheSame) {
    Message bare = LAUNCHER_EXIT;
    Message record{Value{std::int64_t{999}}};
    EXPECT_EQ(bare, record);
    EXPECT_EQ(bare.code(), 999);
    EXPECT_EQ(Message{}.code(), std::nullopt);
    EXPECT_EQ(Message{Value{std::string("x")}}.code(), std::nullopt);
}

TEST(Message, CodesHaveTheirNumbers) {
    const std::vector<std::pair<MessageCode, int>> codes = {
        {LAUNCHER_ERROR, 0},           {LAUNCHER_VERSION_UPDATE, 1}, {LAUNCHER_REQUEST_TFA, 2},
        {LAUNCHER_STATUS, 3},          {LAUNCHER_PROGRESS, 4},       {LAUNCHER_PLAY_RETRY, 5},
        {LAUNCHER_ENABLE_CONTROLS, 6}, {LAUNCHER_CLEAR_PASSWORD, 7}, {LAUNCHER_SAVE_USER, 8},
        {LAUNCHER_HIDE, 997},          {LAUNCHER_SHOW, 998},         {LAUNCHER_EXIT, 999}};
    for (auto [code, number] : codes) EXPECT_EQ(static_cast<int>(code), number);
}

TEST(Message, CredentialsRoundTripAndRejectOtherShapes) {
    Credentials c{" Ann Lee ", "pässword", true};
    EXPECT_EQ(Credentials::fromMessage(c.toMessage()), c);
    EXPECT_EQ(Credentials::fromMessage(Message{Value{std::string("123456")}}), std::nullopt);
    EXPECT_EQ(Credentials::fromMessage(Message{Value{true}}), std::nullopt);
}

TEST(SyncQueue, TakesInOrderAndReportsEmptiness) {
    MessageQueue q;
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.tryTake(), std::nullopt);
    q.put(statusMessage("a"));
    q.put(LAUNCHER_HIDE);
    EXPECT_FALSE(q.empty());
    EXPECT_EQ(q.take(), statusMessage("a"));
    EXPECT_EQ(q.tryTake(), Message(LAUNCHER_HIDE));
    EXPECT_TRUE(q.empty());
}

TEST(SyncQueue, BlockingTakeWakesOnPut) {
    MessageQueue q;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.put(LAUNCHER_SHOW);
    });
    EXPECT_EQ(q.take(), Message(LAUNCHER_SHOW));
    producer.join();
}

// Many producers, a GUI-like reader and flushing pool threads at once: every message is either taken
// or flushed exactly once, and each producer's messages keep their order.
TEST(SyncQueue, ConcurrentProducersReaderAndFlushers) {
    MessageQueue q;
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    std::atomic<bool> done{false};
    std::atomic<long> flushed{0};
    std::vector<std::int64_t> lastSeen(kProducers, -1);
    long taken = 0;
    bool ordered = true;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i) q.put(Message{Value{std::int64_t{p}}, Value{std::int64_t{i}}});
        });
    }
    std::vector<std::thread> flushers;
    for (int f = 0; f < 2; ++f) {
        flushers.emplace_back([&] {
            while (!done) {
                while (!q.empty()) {
                    if (!q.tryTake()) break;
                    ++flushed;
                }
                std::this_thread::yield();
            }
        });
    }
    std::thread reader([&] {
        while (!done || !q.empty()) {
            if (auto m = q.tryTake()) {
                ++taken;
                auto p = *asInteger((*m)[0]);
                auto i = *asInteger((*m)[1]);
                if (i <= lastSeen[static_cast<std::size_t>(p)]) ordered = false;
                lastSeen[static_cast<std::size_t>(p)] = i;
            }
        }
    });
    for (auto& t : producers) t.join();
    done = true;
    for (auto& t : flushers) t.join();
    reader.join();
    flushQueue(q);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(taken + flushed.load(), long{kProducers} * kEach);
}

TEST(SyncQueue, FlushDiscardsEverythingWaiting) {
    MessageQueue q;
    q.put(statusMessage("stale"));
    q.put(LAUNCHER_EXIT);
    flushQueue(q);
    EXPECT_TRUE(q.empty());
    flushQueue(q);  // an empty queue is fine
}

}  // namespace
}  // namespace pkv
