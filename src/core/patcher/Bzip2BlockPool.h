// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pkv {

// A block to decode and, once decoded, what it gave.
struct Bzip2BlockJob {
    enum class State { Queued, Running, Done, Cancelled };
    std::vector<char> input;  // the block made a stream of its own
    std::string output;
    State state = State::Queued;  // under the pool's lock
    bool ok = false;
    bool oversized = false;  // content too large to hold: decoded again straight into the sink
    std::exception_ptr failure;
};

// Decodes the job's stream on the calling thread; a failure of the decoder itself is kept in `failure`.
void decodeBzip2Block(Bzip2BlockJob& job);

// Threads that decode bzip2 blocks for every decoder of a patch run. Started on first use. A decoder
// waiting for a block that no thread has taken yet decodes it itself, so a decoder never waits on a
// busy pool, and many files decoding at once each mostly decode their own blocks.
class Bzip2BlockPool {
public:
    // `blockBudget`: blocks that all decoders together hold in flight (compressed twice, content up to
    // 3 MiB each), which bounds the run's memory whatever the thread count.
    explicit Bzip2BlockPool(int threads, int blockBudget = kDefaultBlockBudget);
    ~Bzip2BlockPool();
    Bzip2BlockPool(const Bzip2BlockPool&) = delete;
    Bzip2BlockPool& operator=(const Bzip2BlockPool&) = delete;

    static constexpr int kDefaultBlockBudget = 8;

    int threads() const { return threadCount_; }

    // A decoder takes one more block only while all decoders' together stay under the budget; its first
    // block it always takes, so that no decoder waits for another's.
    bool mayHoldAnother() const { return held_.load() < blockBudget_; }
    void hold() { ++held_; }
    void letGo(std::size_t blocks) { held_ -= static_cast<int>(blocks); }

    void submit(const std::shared_ptr<Bzip2BlockJob>& job);
    // Returns once the job has been decoded, decoding it on the calling thread when no thread has.
    void await(const std::shared_ptr<Bzip2BlockJob>& job);
    // A job not yet started never will be.
    void cancel(const std::shared_ptr<Bzip2BlockJob>& job);
    bool isDone(const std::shared_ptr<Bzip2BlockJob>& job);

private:
    void work();
    void startThreads();
    // Decodes `job` with the lock released; the lock is held on entry and on return.
    void decodeUnlocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Bzip2BlockJob>& job);

    int threadCount_;
    int blockBudget_;
    std::atomic<int> held_{0};
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Bzip2BlockJob>> queue_;
    std::vector<std::thread> threads_;
    int running_ = 0;  // blocks being decoded, by the threads or by decoders themselves
    bool stopping_ = false;
};

}  // namespace pkv
