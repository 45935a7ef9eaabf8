// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "messages/Message.h"
#include "messages/MessageQueue.h"
#include "support/ExpectedMessages.h"

namespace pkv {
namespace {

// Pins down the message codes, the printed forms and the behaviour of the queue that carries
// messages between threads. The message tests build values and compare what codeOf, describe and
// kindOf say of them. The queue tests go from one thread to a blocking take woken by another, and
// then to several producers and consumers at once. In the last of these each message carries its
// producer and its sequence number, so loss and disorder can both be seen.
TEST(Message, CodesHaveTheirNumbers) {
    const std::vector<std::pair<MessageCode, int>> codes = {
        {LAUNCHER_ERROR, 0},           {LAUNCHER_VERSION_UPDATE, 1}, {LAUNCHER_REQUEST_TFA, 2},
        {LAUNCHER_STATUS, 3},          {LAUNCHER_PROGRESS, 4},       {LAUNCHER_PLAY_RETRY, 5},
        {LAUNCHER_ENABLE_CONTROLS, 6}, {LAUNCHER_CLEAR_PASSWORD, 7}, {LAUNCHER_SAVE_USER, 8},
        {LAUNCHER_HIDE, 997},          {LAUNCHER_SHOW, 998},         {LAUNCHER_EXIT, 999}};
    for (auto [code, number] : codes) EXPECT_EQ(static_cast<int>(code), number);
}

// Each message type names its code, and the printed form shows the code and the payload in order.
TEST(Message, EachTypeNamesItsCodeAndPrintsItsPayload) {
    // Optional parts print in two ways: a missing release note still prints as None, while an
    // error notice without its flag and a hidden progress bar without text print nothing for them.
    const struct {
        ToWindow message;
        MessageCode code;
        const char* printed;
    } cases[] = {
        {ErrorNotice{"Yipes"}, LAUNCHER_ERROR, R"m((0, "Yipes"))m"},
        {ErrorNotice{"Fatal", true}, LAUNCHER_ERROR, R"m((0, "Fatal", True))m"},
        {VersionUpdate{"1.5.10", "Notes.", "https://dl/"}, LAUNCHER_VERSION_UPDATE,
         R"m((1, "1.5.10", "Notes.", "https://dl/"))m"},
        {VersionUpdate{"1.5.10", std::nullopt, "https://dl/"}, LAUNCHER_VERSION_UPDATE,
         R"m((1, "1.5.10", None, "https://dl/"))m"},
        {TfaRequest{""}, LAUNCHER_REQUEST_TFA, R"m((2, ""))m"},
        {StatusLine{"Have Fun!"}, LAUNCHER_STATUS, R"m((3, "Have Fun!"))m"},
        {ProgressUpdate{40, "Updated 1 / 2 (0.5 MiB/s)"}, LAUNCHER_PROGRESS,
         R"m((4, 40, "Updated 1 / 2 (0.5 MiB/s)"))m"},
        {ProgressUpdate::hide(), LAUNCHER_PROGRESS, "(4, -1)"},
        {PlayRetry{-11}, LAUNCHER_PLAY_RETRY, "(5, -11)"},
        {EnableControls{}, LAUNCHER_ENABLE_CONTROLS, "(6)"},
        {ClearPassword{}, LAUNCHER_CLEAR_PASSWORD, "(7)"},
        {SavedUser{"ann", "C00KIE"}, LAUNCHER_SAVE_USER, R"m((8, "ann", "C00KIE"))m"},
        {HideWindow{}, LAUNCHER_HIDE, "(997)"},
        {ShowWindow{}, LAUNCHER_SHOW, "(998)"},
        {ExitWindow{}, LAUNCHER_EXIT, "(999)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf(c.message), c.code) << c.printed;
        EXPECT_EQ(describe(c.message), c.printed);
    }
    EXPECT_TRUE(ProgressUpdate::hide().hidesBar());
    // Zero is an ordinary percentage and keeps the bar visible; hide() uses -1.
    EXPECT_FALSE((ProgressUpdate{0, std::nullopt}.hidesBar()));
}

// The player's input is named by its kind only: a credentials record holds a password.
TEST(Message, InputIsNamedByItsKindWithoutItsContents) {
    EXPECT_EQ(kindOf(Credentials{"ann", "hunter2", true}), "a credentials record");
    EXPECT_EQ(kindOf(TfaAnswer{"hunter2"}), "a two-step answer");
    // An answer without contents gets the same name as one with a code.
    EXPECT_EQ(kindOf(TfaAnswer{}), "a two-step answer");
    EXPECT_EQ(kindOf(RetryAnswer{true}), "a retry answer");
}

TEST(SyncQueue, TakesInOrderAndReportsEmptiness) {
    MessageQueue q;
    EXPECT_TRUE(q.empty());
    // tryTake gives nothing at once on an empty queue, where take would wait forever in this
    // single-threaded test.
    EXPECT_EQ(q.tryTake(), std::nullopt);
    q.put(StatusLine{"a"});
    q.put(HideWindow{});
    EXPECT_FALSE(q.empty());
    EXPECT_EQ(q.take(), StatusLine{"a"});
    EXPECT_EQ(q.tryTake(), HideWindow{});
    EXPECT_TRUE(q.empty());
}

TEST(SyncQueue, BlockingTakeWakesOnPut) {
    MessageQueue q;
    std::thread producer([&] {
        // The pause lets the main thread reach take() and block first. Should it be late, the
        // message is simply waiting and the test still passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.put(ShowWindow{});
    });
    EXPECT_EQ(q.take(), ShowWindow{});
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
    // Starting at -1 lets sequence number 0 count as a rise. Only the reader touches this, taken
    // and ordered while the threads run, and they are read after its join, so they need no lock.
    std::vector<std::int64_t> lastSeen(kProducers, -1);
    long taken = 0;
    bool ordered = true;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            // The percentage serves as the sequence number and the text as the producer's number.
            for (int i = 0; i < kEach; ++i) q.put(ProgressUpdate{i, std::to_string(p)});
        });
    }
    std::vector<std::thread> flushers;
    for (int f = 0; f < 2; ++f) {
        flushers.emplace_back([&] {
            while (!done) {
                while (!q.empty()) {
                    // Another consumer may take the last message between empty() and tryTake(), so
                    // finding nothing here is normal.
                    if (!q.tryTake()) break;
                    ++flushed;
                }
                std::this_thread::yield();
            }
        });
    }
    std::thread reader([&] {
        // The reader goes on after done until the queue is empty, so messages left by the flushers
        // are still counted.
        while (!done || !q.empty()) {
            if (auto m = q.tryTake()) {
                ++taken;
                const auto& update = std::get<ProgressUpdate>(*m);
                auto p = std::stoi(*update.text);
                auto i = update.percentage;
                // Flushed messages leave gaps, so the numbers need only rise: 3 then 7 is in
                // order, 7 then 3 or 7 again is not.
                if (i <= lastSeen[static_cast<std::size_t>(p)]) ordered = false;
                lastSeen[static_cast<std::size_t>(p)] = i;
            }
        }
    });
    for (auto& t : producers) t.join();
    // Set only once the producers have ended, so no message can arrive after a consumer's last
    // look.
    done = true;
    for (auto& t : flushers) t.join();
    reader.join();
    flushQueue(q);
    EXPECT_TRUE(ordered);
    // What flushQueue discards is not counted, so a message still queued by then would leave the
    // sum below 20000.
    EXPECT_EQ(taken + flushed.load(), long{kProducers} * kEach);
}

TEST(SyncQueue, FlushDiscardsEverythingWaiting) {
    MessageQueue q;
    q.put(StatusLine{"stale"});
    q.put(ExitWindow{});
    flushQueue(q);
    EXPECT_TRUE(q.empty());
    flushQueue(q);  // an empty queue is fine
}

}  // namespace
}  // namespace pkv
