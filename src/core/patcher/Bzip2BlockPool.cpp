// SPDX-License-Identifier: Apache-2.0
#include "patcher/Bzip2BlockPool.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "patcher/PatcherErrors.h"
#include "platform/ThreadName.h"

namespace pkv {

namespace {

// A block's content is held until its turn only up to this size. Runs of one byte can make a 900 kB
// block hold 45 MB; such a block is checked by its thread and decoded again when its turn comes.
constexpr std::size_t kHeldContent = 3u << 20;
constexpr std::size_t kDecodePiece = 256u << 10;

// libbz2 asks for the same two allocations for every block (its state and, for the block, 4 bytes per
// byte of block size): each thread keeps them for its next block, which saves their page faults and
// keeps freed megabytes from piling up in the allocator's per-thread arenas.
struct KeptAllocations {
    struct Kept {
        void* p = nullptr;
        std::size_t size = 0;
        bool inUse = false;
    };
    std::array<Kept, 2> kept;
    ~KeptAllocations() {
        for (auto& k : kept) std::free(k.p);
    }
};
thread_local KeptAllocations keptAllocations;
// Only the pool's own threads keep them: a file's thread that decodes a block while it waits would keep
// its 3.7 MB for the rest of the run, and a run has more file threads than processors.
thread_local bool keepsAllocations = false;

void* keptAlloc(void*, int items, int size) {
    std::size_t bytes = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    for (auto& k : keptAllocations.kept) {
        if (!k.inUse && k.p && k.size == bytes) {
            k.inUse = true;
            return k.p;
        }
    }
    void* p = std::malloc(bytes);
    for (auto& k : keptAllocations.kept) {
        if (!k.inUse && p) {
            std::free(k.p);
            k = {p, bytes, true};
            break;
        }
    }
    return p;
}

void keptFree(void*, void* p) {
    for (auto& k : keptAllocations.kept) {
        if (k.p == p) {
            k.inUse = false;
            return;
        }
    }
    std::free(p);
}

}  // namespace

void decodeBzip2Block(Bzip2BlockJob& job) {
    try {
        bz_stream s{};
        if (keepsAllocations) {
            s.bzalloc = keptAlloc;
            s.bzfree = keptFree;
        }
        if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw Error("bzip2 decompressor could not start");
        struct End {
            bz_stream& s;
            ~End() { BZ2_bzDecompressEnd(&s); }
        } end{s};
        std::vector<char> piece(kDecodePiece);
        s.next_in = job.input.data();
        s.avail_in = static_cast<unsigned int>(job.input.size());
        for (;;) {
            s.next_out = piece.data();
            s.avail_out = static_cast<unsigned int>(piece.size());
            int rc = BZ2_bzDecompress(&s);
            std::size_t produced = piece.size() - s.avail_out;
            if (!job.oversized) {
                if (job.output.size() + produced > kHeldContent) {
                    job.oversized = true;
                    job.output = std::string();
                } else {
                    job.output.append(piece.data(), produced);
                }
            }
            if (rc == BZ_STREAM_END) {
                job.ok = true;
                return;
            }
            if (rc == BZ_MEM_ERROR) throw Error("bzip2 decompressor out of memory");
            if (rc != BZ_OK) return;                       // not a block, or its CRC is wrong
            if (produced == 0 && s.avail_in == 0) return;  // ended before its end marker
        }
    } catch (...) {
        job.failure = std::current_exception();
    }
}

Bzip2BlockPool::Bzip2BlockPool(int threads, int blockBudget)
    : threadCount_(std::max(threads, 0)), blockBudget_(std::max(blockBudget, 1)) {}

Bzip2BlockPool::~Bzip2BlockPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (auto& t : threads_) t.join();
}

void Bzip2BlockPool::startThreads() {
    for (int i = 0; i < threadCount_; ++i) {
        threads_.emplace_back([this, i] {
            setCurrentThreadName("Patcher-bz" + std::to_string(i));
            keepsAllocations = true;
            work();
        });
    }
}

void Bzip2BlockPool::submit(const std::shared_ptr<Bzip2BlockJob>& job) {
    {
        std::lock_guard lock(mutex_);
        if (threads_.empty() && threadCount_ > 0) startThreads();
        queue_.push_back(job);
    }
    queued_.notify_one();
}

void Bzip2BlockPool::work() {
    for (;;) {
        std::shared_ptr<Bzip2BlockJob> job;
        {
            std::unique_lock lock(mutex_);
            // Decoders decoding their own next block count too: never more blocks at once than threads.
            queued_.wait(lock, [&] { return stopping_ || (!queue_.empty() && running_ < threadCount_); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            if (job->state != Bzip2BlockJob::State::Queued) continue;
            decodeUnlocked(lock, job);
        }
    }
}

void Bzip2BlockPool::decodeUnlocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Bzip2BlockJob>& job) {
    job->state = Bzip2BlockJob::State::Running;
    ++running_;
    lock.unlock();
    decodeBzip2Block(*job);
    lock.lock();
    job->state = Bzip2BlockJob::State::Done;
    --running_;
    done_.notify_all();
    queued_.notify_one();
}

void Bzip2BlockPool::await(const std::shared_ptr<Bzip2BlockJob>& job) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (job->state == Bzip2BlockJob::State::Done) return;
        // The awaited block itself when nobody has it yet; else, while a thread decodes it, any waiting
        // block, so the waiting thread does its share of the work.
        std::shared_ptr<Bzip2BlockJob> take;
        if (job->state == Bzip2BlockJob::State::Queued) {
            take = job;
        } else if (running_ < threadCount_) {
            while (!queue_.empty() && queue_.front()->state != Bzip2BlockJob::State::Queued) queue_.pop_front();
            if (!queue_.empty()) {
                take = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (!take) {
            done_.wait(lock);
            continue;
        }
        decodeUnlocked(lock, take);
    }
}

bool Bzip2BlockPool::isDone(const std::shared_ptr<Bzip2BlockJob>& job) {
    std::lock_guard lock(mutex_);
    return job->state == Bzip2BlockJob::State::Done;
}

void Bzip2BlockPool::cancel(const std::shared_ptr<Bzip2BlockJob>& job) {
    std::lock_guard lock(mutex_);
    if (job->state == Bzip2BlockJob::State::Queued) job->state = Bzip2BlockJob::State::Cancelled;
}

}  // namespace pkv
