// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "messages/Message.h"

namespace pkv {

// Unbounded thread-safe FIFO queue. put never blocks; tryTake never waits; take waits without time limit.
template <typename T>
class SyncQueue {
public:
    void put(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }

    std::optional<T> tryTake() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    T take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty(); });
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

// launcherToGui: messages to the window.
using MessageQueue = SyncQueue<ToWindow>;
// guiToLauncher: the player's input to the worker.
using InputQueue = SyncQueue<ToWorker>;

// Empties the queue: takes and drops messages until a take finds it empty (the GUI may take the last one first).
inline void flushQueue(MessageQueue& queue) {
    while (!queue.empty()) {
        if (!queue.tryTake()) break;
    }
}

}  // namespace pkv
