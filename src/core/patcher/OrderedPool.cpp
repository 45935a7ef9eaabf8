// SPDX-License-Identifier: Apache-2.0
#include "patcher/OrderedPool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ThreadName.h"

namespace pkv {
namespace {

// Runs numbered tasks on a group of threads and gives the caller the failure with the lowest
// index, whichever came first in time. runOrdered keeps the PoolState on its own stack; its
// threads take indexes from it in workerLoop and store an Outcome for each under the mutex. The
// caller waits for the outcomes from 0 upwards. It joins every started thread before it returns or
// throws, because the threads use its locals by reference.
struct Outcome {
    bool done = false;
    std::exception_ptr failure;
};

struct PoolState {
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t next = 0;
    // Every task below this index has succeeded. Like the other fields, it is touched by the
    // threads only under the mutex.
    std::size_t firstUncollected = 0;
    bool stop = false;
    std::vector<Outcome> outcomes;
};

void workerLoop(PoolState& state, std::size_t count, const std::function<void(std::size_t)>& task) {
    for (;;) {
        std::size_t index;
        {
            std::lock_guard lock(state.mutex);
            if (state.stop || state.next >= count) return;
            index = state.next++;
        }
        std::exception_ptr failure;
        try {
            task(index);
        } catch (...) {
            // An exception that left the thread's function would end the whole program, so it
            // travels to the caller as a value.
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(state.mutex);
            state.outcomes[index] = Outcome{true, failure};
            // Collect in index order right here, under the lock: once the first failure in order is
            // known, no thread can start another task before the caller wakes up.
            auto& o = state.outcomes;
            // If task 2 fails while 1 still runs, this stays at 1 and further tasks may start;
            // once 1 succeeds it moves to 2 and sets `stop`.
            while (state.firstUncollected < count && o[state.firstUncollected].done &&
                   !o[state.firstUncollected].failure) {
                ++state.firstUncollected;
            }
            if (state.firstUncollected < count && o[state.firstUncollected].done) state.stop = true;
        }
        state.finished.notify_all();
    }
}

}  // namespace

void runOrdered(std::size_t count, int workers, const std::string& namePrefix,
                const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    PoolState state;
    state.outcomes.resize(count);
    // Zero or negative `workers` count as 1, and 8 workers for 3 tasks start 3 threads.
    std::size_t threadCount = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), count);

    std::vector<std::thread> threads;
    auto stopAndJoin = [&] {
        {
            std::lock_guard lock(state.mutex);
            state.stop = true;
        }
        // Joined with the mutex released, since threads still at work need it to store their
        // outcome.
        for (auto& t : threads) t.join();
    };

    std::exception_ptr failure;
    try {
        for (std::size_t i = 0; i < threadCount; ++i) {
            threads.emplace_back([&state, count, &task, name = namePrefix + std::to_string(i)] {
                setCurrentThreadName(name);
                workerLoop(state, count, task);
            });
        }
        // Cannot wait forever: workers set `stop` only for a failure that this loop reaches before
        // any task left unstarted.
        for (std::size_t i = 0; i < count && !failure; ++i) {
            std::unique_lock lock(state.mutex);
            state.finished.wait(lock, [&] { return state.outcomes[i].done; });
            failure = state.outcomes[i].failure;
            if (failure) state.stop = true;  // set before the lock is released: no later task starts
        }
    } catch (...) {
        // A thread could not be started: end the ones that were.
        stopAndJoin();
        throw;
    }
    stopAndJoin();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace pkv
