// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "patcher/OrderedPool.h"
#include "platform/ThreadName.h"

namespace pkv {
namespace {

// Waits (bounded) until the flag is set; fails the test when it never is.
void waitFor(const std::atomic<bool>& flag) {
    // Up to 60000 sleeps of at least a millisecond each, so a hanging pool costs about a minute or
    // somewhat more instead of blocking the run.
    for (int i = 0; i < 60000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A failed ASSERT leaves only this helper; the task that called it carries on.
    ASSERT_TRUE(flag.load());
}

TEST(OrderedPool, NamedThreadsTakeTasksInOrder) {
    std::mutex mutex;
    std::set<std::string> names;
    std::vector<std::size_t> order;
    // The task runs on three threads at once, so the lock guards both containers.
    runOrdered(50, 3, "Patcher-_", [&](std::size_t i) {
        std::lock_guard lock(mutex);
        names.insert(currentThreadName());
        order.push_back(i);
    });
    // Tasks start in order but may reach the lock in another one, so only their number is checked
    // here. The order itself is checked below with a single thread.
    EXPECT_EQ(order.size(), 50u);
    // A thread may get no task at all, so fewer than three names are fine; a name outside the
    // three is not.
    for (const auto& n : names) EXPECT_TRUE(n == "Patcher-_0" || n == "Patcher-_1" || n == "Patcher-_2") << n;

    order.clear();
    runOrdered(5, 1, "Patcher-_", [&](std::size_t i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(OrderedPool, FailureOfTheFirstTaskStopsTheTasksNotYetStarted) {
    std::atomic<int> started{0};
    EXPECT_THROW(runOrdered(10, 1, "w",
                            [&](std::size_t i) {
                                ++started;
                                if (i == 0) throw std::runtime_error("first");
                            }),
                 std::runtime_error);
    // With one thread, task 0 has failed before task 1 could start, so the count stays at 1.
    EXPECT_EQ(started.load(), 1);
}

// Task 1 fails while task 0 still runs: its failure is passed on only once task 0 has finished; task 2,
// started meanwhile, runs to its end and its own failure is dropped; task 3 never starts.
TEST(OrderedPool, FirstFailureInOrderWaitsForEarlierTasksAndDropsLaterOutcomes) {
    std::atomic<bool> task0Done{false}, task2Started{false}, task2Done{false}, task3Started{false};
    try {
        runOrdered(4, 2, "w", [&](std::size_t i) {
            switch (i) {
                case 0:
                    // Holding task 0 here until task 2 runs proves that the failure of task 1 does
                    // not stop the pool from starting task 2.
                    waitFor(task2Started);
                    task0Done = true;
                    return;
                case 1: throw std::runtime_error("task 1");
                case 2:
                    task2Started = true;
                    waitFor(task0Done);
                    // The pause makes task 2 outlast task 0, so a pool that returned without
                    // waiting for it would leave task2Done false.
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    task2Done = true;
                    throw std::logic_error("task 2");
                default: task3Started = true;
            }
        });
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 1");
    }
    EXPECT_TRUE(task0Done);
    EXPECT_TRUE(task2Done) << "running tasks end before the failure leaves";
    EXPECT_FALSE(task3Started);
}

TEST(OrderedPool, LaterFailureIsPassedOnWhenEarlierTasksSucceed) {
    std::atomic<int> done{0};
    EXPECT_THROW(runOrdered(6, 3, "w",
                            [&](std::size_t i) {
                                if (i == 4) throw std::runtime_error("four");
                                ++done;
                            }),
                 std::runtime_error);
    // Tasks 0 to 3 come before the failing one and must have finished; task 5 may or may not have
    // run, so the count is 4 or 5.
    EXPECT_GE(done.load(), 4);
    // With no tasks the call returns normally and never calls the function.
    EXPECT_NO_THROW(runOrdered(0, 4, "w", [](std::size_t) { FAIL(); }));
}

}  // namespace
}  // namespace pkv
