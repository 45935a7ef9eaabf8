// SPDX-License-Identifier: Apache-2.0
#include "patcher/Bzip2Parallel.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "patcher/PatcherErrors.h"
#include "platform/ThreadName.h"

namespace pkv {

struct Bzip2BlockJob {
    enum class State { Queued, Running, Done, Cancelled };
    std::vector<char> input;  // the block made a stream of its own
    std::string output;
    State state = State::Queued;  // under the pool's lock
    bool ok = false;
    bool oversized = false;  // content too large to hold: decoded again straight into the sink
    std::exception_ptr failure;
};

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;
constexpr std::uint64_t kMagicMask = (1ull << 48) - 1;
constexpr std::uint32_t kCrcPolynomial = 0x04c11db7u;
// A block's content is held until its turn only up to this size. Runs of one byte can make a 900 kB
// block hold 45 MB; such a block is checked by its thread and decoded again when its turn comes.
constexpr std::size_t kHeldContent = 3u << 20;
constexpr std::size_t kDecodePiece = 256u << 10;
// No block is longer than this (900,000 symbols of at most 20 bits, and its tables): a longer piece is
// no block, and libbz2 alone says what it is rather than the piece being held on.
constexpr std::uint64_t kLongestBlockBits = std::uint64_t{4} << 23;
// Bytes already handed on are dropped from the front of the buffer in steps of at least this much.
constexpr std::size_t kDropStep = 256u << 10;

// For each value of the byte before the one being scanned, the bit offsets j at which a block or end
// magic could end in the scanned byte (the window `shift >> (7 - j)` holds that byte at its bits j+1
// to j+8). Most bytes fit no offset, so most of the stream is scanned with one look-up a byte.
const std::array<std::uint8_t, 256>& magicOffsetsByPreviousByte() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (std::uint64_t magic : {kBlockMagic, kEndMagic}) {
            for (int j = 0; j < 8; ++j) t[(magic >> (j + 1)) & 0xff] |= static_cast<std::uint8_t>(1u << j);
        }
        return t;
    }();
    return table;
}

const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ kCrcPolynomial : c << 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

std::uint32_t rotateLeft1(std::uint32_t v) { return (v << 1) | (v >> 31); }

// Bits written most significant first, as bzip2 packs them.
class BitWriter {
public:
    void put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            acc_ = static_cast<unsigned char>((acc_ << 1) | ((value >> i) & 1u));
            if (++pending_ == 8) {
                bytes_.push_back(static_cast<char>(acc_));
                pending_ = 0;
                acc_ = 0;
            }
        }
    }
    // Bits [first, first + count) of `src`, whose byte 0 holds bits 0 to 7.
    void putRange(const unsigned char* src, std::uint64_t first, std::uint64_t count) {
        if (pending_ != 0) {
            for (std::uint64_t b = first; b < first + count; ++b) put((src[b >> 3] >> (7 - (b & 7))) & 1u, 1);
            return;
        }
        const unsigned shift = static_cast<unsigned>(first & 7);
        const unsigned char* p = src + (first >> 3);
        const std::uint64_t whole = count / 8;
        std::size_t at = bytes_.size();
        bytes_.resize(at + whole);
        if (shift == 0) {
            std::copy(p, p + whole, bytes_.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            for (std::uint64_t i = 0; i < whole; ++i) {
                bytes_[at + i] =
                    static_cast<char>(static_cast<unsigned char>((p[i] << shift) | (p[i + 1] >> (8 - shift))));
            }
        }
        for (std::uint64_t b = first + whole * 8; b < first + count; ++b) put((src[b >> 3] >> (7 - (b & 7))) & 1u, 1);
    }
    void padToByte() {
        if (pending_ != 0) put(0, 8 - pending_);
    }
    bool aligned() const { return pending_ == 0; }
    std::vector<char>& bytes() { return bytes_; }
    void reserve(std::size_t n) { bytes_.reserve(n); }

private:
    std::vector<char> bytes_;
    unsigned char acc_ = 0;
    int pending_ = 0;
};

std::uint64_t readBits(const unsigned char* src, std::uint64_t first, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
        std::uint64_t b = first + static_cast<std::uint64_t>(i);
        v = (v << 1) | ((src[b >> 3] >> (7 - (b & 7))) & 1u);
    }
    return v;
}

std::vector<char> streamHeader(char level) { return {'B', 'Z', 'h', level}; }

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

void decodeJob(Bzip2BlockJob& job) {
    try {
        bz_stream s{};
        s.bzalloc = keptAlloc;
        s.bzfree = keptFree;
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

}  // namespace

std::uint32_t bzip2Crc(const unsigned char* data, std::size_t size) {
    const auto& table = crcTable();
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[(crc >> 24) ^ data[i]];
    return ~crc;
}

Bzip2SeedBlock makeBzip2SeedBlock(std::uint32_t crc, unsigned bitsMod8) {
    const auto& table = crcTable();
    // The register before 32 zero bits that leaves it at ~crc: 32 steps of the CRC run backwards.
    std::uint32_t wanted = ~crc;
    for (int i = 0; i < 32; ++i) {
        wanted = (wanted & 1u) ? ((wanted ^ kCrcPolynomial) >> 1) | 0x80000000u : wanted >> 1;
    }
    // Contents of growing length until the block's bit length has the wanted remainder.
    for (unsigned attempt = 0; attempt < 512; ++attempt) {
        std::vector<unsigned char> content;
        std::uint32_t reg = 0xffffffffu;
        for (unsigned i = 0; i < attempt / 4; ++i) {
            auto byte = static_cast<unsigned char>(attempt * 131u + i * 17u);
            content.push_back(byte);
            reg = (reg << 8) ^ table[(reg >> 24) ^ byte];
        }
        std::uint32_t last = reg ^ wanted;
        for (int shift = 24; shift >= 0; shift -= 8) content.push_back(static_cast<unsigned char>(last >> shift));
        if (bzip2Crc(content.data(), content.size()) != crc) throw std::logic_error("bzip2 seed: CRC not reached");
        // Level by attempt too: the same content compressed by another level is the same block, so
        // vary the content's length instead.
        std::vector<char> packed(content.size() + 600);
        unsigned int packedSize = static_cast<unsigned int>(packed.size());
        if (BZ2_bzBuffToBuffCompress(packed.data(), &packedSize, reinterpret_cast<char*>(content.data()),
                                     static_cast<unsigned int>(content.size()), 1, 0, 30) != BZ_OK) {
            throw Error("bzip2 seed block could not be compressed");
        }
        const auto* bits = reinterpret_cast<const unsigned char*>(packed.data());
        const std::uint64_t total = std::uint64_t{packedSize} * 8;
        for (std::uint64_t pad = 0; pad < 8; ++pad) {
            std::uint64_t end = total - 80 - pad;
            if (readBits(bits, end, 48) != kEndMagic || readBits(bits, end + 48, 32) != crc) continue;
            if (readBits(bits, 32 + 48, 32) != crc) break;
            const std::uint64_t length = end - 32;
            if (length % 8 != bitsMod8 % 8) break;
            BitWriter w;
            w.putRange(bits, 32, length);
            w.padToByte();
            Bzip2SeedBlock seed;
            seed.bytes.assign(w.bytes().begin(), w.bytes().end());
            seed.bitCount = length;
            seed.contentSize = content.size();
            return seed;
        }
    }
    throw std::logic_error("bzip2 seed: no block of the wanted length");
}

Bzip2BlockPool::Bzip2BlockPool(int threads) : threadCount_(std::max(threads, 0)) {}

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
    decodeJob(*job);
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

Bzip2ParallelDecoder::Bzip2ParallelDecoder(Bzip2BlockPool* pool)
    : pool_(pool && pool->threads() > 0 ? pool : nullptr),
      window_(pool_ ? static_cast<std::size_t>(pool_->threads()) + 1 : 1) {}

Bzip2ParallelDecoder::~Bzip2ParallelDecoder() {
    if (pool_) {
        for (auto& f : inFlight_) pool_->cancel(f.job);
    }
}

std::uint64_t Bzip2ParallelDecoder::bitsAt(std::uint64_t bit, int count) const {
    return readBits(buffer_.data(), bit - base_ * 8, count);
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
                blockSoFar = blockSoFar && byte == ((kBlockMagic >> (40 - 8 * i)) & 0xff);
                endSoFar = endSoFar && byte == ((kEndMagic >> (40 - 8 * i)) & 0xff);
            }
            if (!blockSoFar && !endSoFar) goSequential(0, sink);
            return;
        }
        if (inFlight_.size() >= window_) {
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
    const auto& offsetsByPrevious = magicOffsetsByPreviousByte();
    while (scanBit_ < end && !(haveSegment_ && segmentIsEnd_) && inFlight_.size() < window_) {
        unsigned char byte = buffer_[(scanBit_ >> 3) - base_];
        const unsigned offsets = offsetsByPrevious[shift_ & 0xff];
        shift_ = (shift_ << 8) | byte;
        const std::uint64_t byteStart = scanBit_;
        scanBit_ += 8;
        if (offsets == 0 || byteStart < 32 + 40) continue;  // no whole magic after the header yet
        for (int j = 0; j < 8; ++j) {
            if (!(offsets & (1u << j))) continue;
            std::uint64_t window = (shift_ >> (7 - j)) & kMagicMask;
            if (window != kBlockMagic && window != kEndMagic) continue;
            std::uint64_t at = byteStart + static_cast<std::uint64_t>(j) - 47;
            if (at < 32 || (haveSegment_ && at <= segmentStart_)) continue;
            bool isEnd = window == kEndMagic;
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
    BitWriter w;
    w.reserve(static_cast<std::size_t>((end - start) / 8 + 24));
    auto header = streamHeader(level_);
    w.bytes() = header;
    w.putRange(buffer_.data(), start - base_ * 8, end - start);
    w.put(kEndMagic, 48);
    w.put(crc, 32);
    w.padToByte();
    job->input = std::move(w.bytes());
    inFlight_.push_back(InFlight{job, start, crc});
    if (pool_) pool_->submit(job);
}

bool Bzip2ParallelDecoder::emitOldest(const ByteSink& sink) {
    InFlight oldest = inFlight_.front();
    if (pool_) {
        pool_->await(oldest.job);
    } else {
        decodeJob(*oldest.job);
    }
    Bzip2BlockJob& job = *oldest.job;
    if (job.failure) std::rethrow_exception(job.failure);
    if (!job.ok) {
        goSequential(oldest.startBit, sink);
        return false;
    }
    inFlight_.pop_front();
    if (job.oversized) {
        // Checked already; decoded again, straight into the sink.
        Bzip2StreamDecoder again;
        again.feed(job.input.data(), job.input.size(), sink);
    } else if (!job.output.empty()) {
        sink(job.output.data(), job.output.size());
    }
    combinedCrc_ = rotateLeft1(combinedCrc_) ^ oldest.crc;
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
    BitWriter w;
    w.bytes() = streamHeader(level_);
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
