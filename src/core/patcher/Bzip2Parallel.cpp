// SPDX-License-Identifier: Apache-2.0
#include "patcher/Bzip2Parallel.h"

#include <algorithm>
#include <stdexcept>

#include "patcher/PatcherErrors.h"

namespace pkv {

namespace {

// No block is longer than this (900,000 symbols of at most 20 bits, and its tables): a longer piece is
// no block, and libbz2 alone says what it is rather than the piece being held on.
constexpr std::uint64_t kLongestBlockBits = std::uint64_t{4} << 23;
// Bytes already handed on are dropped from the front of the buffer in steps of at least this much.
constexpr std::size_t kDropStep = 256u << 10;

}  // namespace

Bzip2ParallelDecoder::Bzip2ParallelDecoder(Bzip2BlockPool* pool)
    : pool_(pool && pool->threads() > 0 ? pool : nullptr),
      window_(pool_ ? static_cast<std::size_t>(pool_->threads()) + 1 : 1) {}

Bzip2ParallelDecoder::~Bzip2ParallelDecoder() {
    if (pool_) {
        for (auto& f : inFlight_) pool_->cancel(f.job);
        pool_->letGo(inFlight_.size());
    }
}

bool Bzip2ParallelDecoder::roomForBlock() const {
    return inFlight_.size() < window_ && (inFlight_.empty() || !pool_ || pool_->mayHoldAnother());
}

std::uint64_t Bzip2ParallelDecoder::bitsAt(std::uint64_t bit, int count) const {
    return bzip2::readBits(buffer_.data(), bit - base_ * 8, count);
}

void Bzip2ParallelDecoder::feed(const char* data, std::size_t size, const ByteSink& sink) {
    if (size == 0 || mode_ == Mode::Finished) return;
    if (mode_ == Mode::Sequential) {
        feedSequential(reinterpret_cast<const unsigned char*>(data), size, sink);
        return;
    }
    buffer_.insert(buffer_.end(), data, data + size);
    if (mode_ == Mode::Header) {
        static constexpr char kStart[] = {'B', 'Z', 'h'};
        for (std::size_t i = 0; i < std::min<std::size_t>(buffer_.size(), 4); ++i) {
            bool fits =
                i < 3 ? buffer_[i] == static_cast<unsigned char>(kStart[i]) : buffer_[i] >= '1' && buffer_[i] <= '9';
            if (!fits) {
                goSequential(0, sink);  // libbz2 says what is wrong
                return;
            }
        }
        if (buffer_.size() < 4) return;
        level_ = static_cast<char>(buffer_[3]);
        mode_ = Mode::Blocks;
        scanBit_ = 32;
    }
    for (;;) {
        scan();
        if (mode_ != Mode::Blocks) return;
        if (!haveSegment_) {
            // The first magic must follow the header at once; libbz2 refuses other bytes there as they come.
            std::size_t have = std::min<std::size_t>(buffer_.size() - 4, 6);
            bool blockSoFar = true, endSoFar = true;
            for (std::size_t i = 0; i < have; ++i) {
                auto byte = buffer_[4 + i];
                blockSoFar = blockSoFar && byte == ((bzip2::kBlockMagic >> (40 - 8 * i)) & 0xff);
                endSoFar = endSoFar && byte == ((bzip2::kEndMagic >> (40 - 8 * i)) & 0xff);
            }
            if (!blockSoFar && !endSoFar) goSequential(0, sink);
            return;
        }
        if (!roomForBlock()) {
            if (!emitOldest(sink)) return;
            continue;
        }
        if (segmentIsEnd_) {
            if (receivedBits() >= segmentStart_ + 80) checkEnd(sink);
            return;
        }
        if (receivedBits() - segmentStart_ > kLongestBlockBits) {
            while (!inFlight_.empty()) {
                if (!emitOldest(sink)) return;
            }
            goSequential(segmentStart_, sink);
            return;
        }
        if (scanBit_ >= receivedBits()) break;
    }
    // Hand on whatever is ready without waiting.
    while (pool_ && !inFlight_.empty() && pool_->isDone(inFlight_.front().job)) {
        if (!emitOldest(sink)) return;
    }
}

void Bzip2ParallelDecoder::scan() {
    const std::uint64_t end = receivedBits();
    const auto& offsetsByPrevious = bzip2::magicOffsetsByPreviousByte();
    while (scanBit_ < end && !(haveSegment_ && segmentIsEnd_) && roomForBlock()) {
        unsigned char byte = buffer_[(scanBit_ >> 3) - base_];
        const unsigned offsets = offsetsByPrevious[shift_ & 0xff];
        shift_ = (shift_ << 8) | byte;
        const std::uint64_t byteStart = scanBit_;
        scanBit_ += 8;
        if (offsets == 0 || byteStart < 32 + 40) continue;  // no whole magic after the header yet
        for (int j = 0; j < 8; ++j) {
            if (!(offsets & (1u << j))) continue;
            std::uint64_t window = (shift_ >> (7 - j)) & bzip2::kMagicMask;
            if (window != bzip2::kBlockMagic && window != bzip2::kEndMagic) continue;
            std::uint64_t at = byteStart + static_cast<std::uint64_t>(j) - 47;
            if (at < 32 || (haveSegment_ && at <= segmentStart_)) continue;
            bool isEnd = window == bzip2::kEndMagic;
            if (!haveSegment_) {
                if (at != 32) {
                    // Bytes after the header that are no block: found by the prefix check in feed.
                    continue;
                }
                haveSegment_ = true;
            } else {
                submitBlock(segmentStart_, at);
            }
            segmentStart_ = at;
            segmentIsEnd_ = isEnd;
            if (isEnd) return;
        }
    }
}

void Bzip2ParallelDecoder::submitBlock(std::uint64_t start, std::uint64_t end) {
    auto job = std::make_shared<Bzip2BlockJob>();
    std::uint32_t crc = end - start >= 80 ? static_cast<std::uint32_t>(bitsAt(start + 48, 32)) : 0;
    bzip2::BitWriter w;
    w.reserve(static_cast<std::size_t>((end - start) / 8 + 24));
    auto header = bzip2::streamHeader(level_);
    w.bytes() = header;
    w.putRange(buffer_.data(), start - base_ * 8, end - start);
    w.put(bzip2::kEndMagic, 48);
    w.put(crc, 32);
    w.padToByte();
    job->input = std::move(w.bytes());
    inFlight_.push_back(InFlight{job, start, crc});
    if (pool_) {
        pool_->hold();
        pool_->submit(job);
    }
}

bool Bzip2ParallelDecoder::emitOldest(const ByteSink& sink) {
    InFlight oldest = inFlight_.front();
    if (pool_) {
        pool_->await(oldest.job);
    } else {
        decodeBzip2Block(*oldest.job);
    }
    Bzip2BlockJob& job = *oldest.job;
    if (job.failure) std::rethrow_exception(job.failure);
    if (!job.ok) {
        goSequential(oldest.startBit, sink);
        return false;
    }
    inFlight_.pop_front();
    if (pool_) pool_->letGo(1);
    if (job.oversized) {
        // Checked already; decoded again, straight into the sink.
        Bzip2StreamDecoder again;
        again.feed(job.input.data(), job.input.size(), sink);
    } else if (!job.output.empty()) {
        sink(job.output.data(), job.output.size());
    }
    combinedCrc_ = bzip2::combineCrc(combinedCrc_, oldest.crc);
    ++blocksDone_;
    oldest.job.reset();
    dropConsumed();
    return true;
}

void Bzip2ParallelDecoder::checkEnd(const ByteSink& sink) {
    while (!inFlight_.empty()) {
        if (!emitOldest(sink)) return;
    }
    if (static_cast<std::uint32_t>(bitsAt(segmentStart_ + 48, 32)) != combinedCrc_) {
        goSequential(segmentStart_, sink);  // libbz2 reports the stream's CRC as wrong
        return;
    }
    mode_ = Mode::Finished;
    buffer_ = {};
}

void Bzip2ParallelDecoder::finish(const ByteSink& sink) {
    if (mode_ != Mode::Blocks) return;
    while (!inFlight_.empty()) {
        if (!emitOldest(sink)) return;
    }
    if (haveSegment_ && segmentIsEnd_ && receivedBits() >= segmentStart_ + 80) {
        checkEnd(sink);
        return;
    }
    // The last piece has no magic after it: libbz2 takes it as it would have in a whole-stream run.
    goSequential(haveSegment_ ? segmentStart_ : 0, sink);
}

void Bzip2ParallelDecoder::dropConsumed() {
    if (blocksDone_ == 0) return;  // the header is needed until a block has been handed on
    std::uint64_t keepFrom = inFlight_.empty() ? segmentStart_ : inFlight_.front().startBit;
    std::uint64_t drop = keepFrom / 8 - base_;
    if (drop < kDropStep && drop < buffer_.size()) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += drop;
}

void Bzip2ParallelDecoder::goSequential(std::uint64_t startBit, const ByteSink& sink) {
    if (pool_) {
        for (auto& f : inFlight_) pool_->cancel(f.job);
        pool_->letGo(inFlight_.size());
    }
    inFlight_.clear();
    mode_ = Mode::Sequential;
    sequential_ = std::make_unique<Bzip2StreamDecoder>();
    std::vector<unsigned char> rest;
    rest.swap(buffer_);
    if (blocksDone_ == 0) {
        // Nothing handed on yet: libbz2 reads the body from its first byte.
        feedSequential(rest.data(), rest.size(), sink);
        return;
    }
    // A stream of its own from `startBit` on: the header, then a block whose CRC makes libbz2's
    // combined CRC start where the blocks handed on left it, with a length that puts the body's bytes
    // on byte boundaries again, then the body's bits.
    Bzip2SeedBlock seed = makeBzip2SeedBlock(combinedCrc_, static_cast<unsigned>(startBit % 8));
    bzip2::BitWriter w;
    w.bytes() = bzip2::streamHeader(level_);
    w.putRange(seed.bytes.data(), 0, seed.bitCount);
    const std::uint64_t local = startBit - base_ * 8;
    const std::uint64_t aligned = (local + 7) / 8 * 8;
    w.putRange(rest.data(), local, std::min<std::uint64_t>(aligned, rest.size() * 8) - local);
    if (!w.aligned() && aligned <= rest.size() * 8) throw std::logic_error("bzip2 seed block of the wrong length");
    skipOutput_ = seed.contentSize;
    std::vector<char> head = std::move(w.bytes());
    feedSequential(reinterpret_cast<const unsigned char*>(head.data()), head.size(), sink);
    if (aligned / 8 < rest.size()) {
        feedSequential(rest.data() + aligned / 8, rest.size() - aligned / 8, sink);
    }
}

void Bzip2ParallelDecoder::feedSequential(const unsigned char* data, std::size_t size, const ByteSink& sink) {
    sequential_->feed(reinterpret_cast<const char*>(data), size, [&](const char* out, std::size_t n) {
        if (skipOutput_ > 0) {
            std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(skipOutput_, n));
            skipOutput_ -= skip;
            out += skip;
            n -= skip;
        }
        if (n > 0) sink(out, n);
    });
    if (sequential_->finished()) mode_ = Mode::Finished;
}

}  // namespace pkv
