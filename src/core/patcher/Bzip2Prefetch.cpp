// SPDX-License-Identifier: Apache-2.0
#include "patcher/Bzip2Prefetch.h"

#include <algorithm>

namespace pkv {

namespace {
// Compressed bytes given to the block decoder at a time.
constexpr std::size_t kFeedSize = 1u << 20;
}  // namespace

// Turns compressed bytes into a queue of fixed-size pieces that next() hands out as spans. With
// `ahead`, a producer thread runs produce(), whose sink fills pieces and passes them to push();
// otherwise next() calls fill() on the caller's thread when the queue is empty. mutex_ guards the
// queue and the end, stop and failure state, while current_ and used_ belong to the reader alone.
// `compressed` is only viewed, so its bytes must outlive the reader.
Bzip2PieceReader::Bzip2PieceReader(std::string_view compressed, bool ahead, Bzip2BlockPool* pool)
    : compressed_(compressed), pool_(pool), reader_(compressed) {
    if (ahead) producer_ = std::thread([this] { produce(); });
}

Bzip2PieceReader::~Bzip2PieceReader() {
    if (producer_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so a producer about to sleep in push() cannot miss it and leave
            // join() waiting forever.
            stopping_ = true;
        }
        changed_.notify_all();
        producer_.join();
    }
}

bool Bzip2PieceReader::fill() {
    Piece piece{std::make_unique_for_overwrite<char[]>(kPieceSize), 0};
    piece.size = reader_.read(piece.bytes.get(), kPieceSize);
    // A short read marks the end. Content of exactly one piece ends on the following call, which
    // reads 0 bytes and queues nothing.
    bool more = piece.size == kPieceSize;
    std::lock_guard lock(mutex_);
    if (piece.size > 0) queue_.push_back(std::move(piece));
    if (!more) ended_ = true;
    return more;
}

bool Bzip2PieceReader::push(Piece piece) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || queue_.size() < kPiecesAhead; });
        if (stopping_) return false;
        queue_.push_back(std::move(piece));
    }
    changed_.notify_all();
    return true;
}

void Bzip2PieceReader::produce() {
    struct Stopping {};
    try {
        Bzip2ParallelDecoder decoder(pool_);
        Piece piece{std::make_unique_for_overwrite<char[]>(kPieceSize), 0};
        auto sink = [&](const char* data, std::size_t size) {
            // 900,000 bytes arriving at an empty piece fill three of 262,144 and leave 113,568 in
            // the fourth.
            while (size > 0) {
                std::size_t n = std::min(size, kPieceSize - piece.size);
                std::copy(data, data + n, piece.bytes.get() + piece.size);
                piece.size += n;
                data += n;
                size -= n;
                if (piece.size == kPieceSize) {
                    // Throwing is the way out of the decoder from inside its sink.
                    if (!push(std::move(piece))) throw Stopping{};
                    piece = Piece{std::make_unique_for_overwrite<char[]>(kPieceSize), 0};
                }
            }
        };
        for (std::size_t at = 0; at < compressed_.size() && !decoder.finished(); at += kFeedSize) {
            std::size_t n = std::min(kFeedSize, compressed_.size() - at);
            decoder.feed(compressed_.data() + at, n, sink);
        }
        decoder.finish(sink);
        if (piece.size > 0 && !push(std::move(piece))) return;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    } catch (const Stopping&) {
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
            ended_ = true;
        }
        changed_.notify_all();
    }
}

std::span<char> Bzip2PieceReader::next(std::size_t max) {
    if (used_ == current_.size) {
        if (!producer_.joinable()) {
            bool isEnded;
            {
                std::lock_guard lock(mutex_);
                isEnded = ended_;
            }
            if (queue_.empty() && !isEnded) fill();
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
        if (queue_.empty()) {
            // Reached only once the queue is drained, so content decoded before the failure is
            // delivered first.
            if (failure_) std::rethrow_exception(failure_);
            return {};
        }
        // Frees the previous piece, which ends the life of spans returned from it.
        current_ = std::move(queue_.front());
        queue_.pop_front();
        used_ = 0;
        lock.unlock();
        changed_.notify_all();
    }
    std::size_t n = std::min(max, current_.size - used_);
    std::span<char> out(current_.bytes.get() + used_, n);
    used_ += n;
    return out;
}

}  // namespace pkv
