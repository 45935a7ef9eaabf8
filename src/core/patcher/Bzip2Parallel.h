// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patcher/Bzip2.h"

namespace pkv {

struct Bzip2BlockJob;

// Threads that decode bzip2 blocks for every decoder of a patch run. Started on first use. A decoder
// waiting for a block that no thread has taken yet decodes it itself, so a decoder never waits on a
// busy pool, and many files decoding at once each mostly decode their own blocks.
class Bzip2BlockPool {
public:
    explicit Bzip2BlockPool(int threads);
    ~Bzip2BlockPool();
    Bzip2BlockPool(const Bzip2BlockPool&) = delete;
    Bzip2BlockPool& operator=(const Bzip2BlockPool&) = delete;

    int threads() const { return threadCount_; }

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
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Bzip2BlockJob>> queue_;
    std::vector<std::thread> threads_;
    int running_ = 0;  // blocks being decoded, by the threads or by decoders themselves
    bool stopping_ = false;
};

// Decodes one bzip2 stream that arrives in pieces, block by block on the threads of a pool, and hands
// the content on in order, exactly as libbz2 decoding the stream alone would: the same content, the
// same failures, nothing after the end of the stream, a body cut short giving what its complete blocks
// hold.
//
// A block starts with a 48-bit magic at any bit offset, so the blocks are found by looking for that
// magic in the compressed bits. Each piece between two magics is made into a stream of its own and
// decoded by libbz2, which checks the block's CRC; the stream's combined CRC is checked here. The
// magic can also occur by chance inside compressed data: such a piece fails to decode, and from the
// last block handed on, the rest of the stream is decoded by one libbz2 decoder in order, as if
// nothing had run in parallel. Content is handed on only once its block has been checked.
class Bzip2ParallelDecoder {
public:
    // Without a pool, every block is decoded on the caller's thread.
    explicit Bzip2ParallelDecoder(Bzip2BlockPool* pool);
    ~Bzip2ParallelDecoder();
    Bzip2ParallelDecoder(const Bzip2ParallelDecoder&) = delete;
    Bzip2ParallelDecoder& operator=(const Bzip2ParallelDecoder&) = delete;

    // The next piece of the body; content that became ready goes to `sink`, in order. Throws Bzip2Error
    // when the bytes are not bzip2.
    void feed(const char* data, std::size_t size, const ByteSink& sink);
    // The body has ended: the content of its remaining complete blocks goes to `sink`.
    void finish(const ByteSink& sink);
    // The end-of-stream marker has been read (and its CRC checked).
    bool finished() const { return mode_ == Mode::Finished; }

    // A piece failed and libbz2 alone took the stream over from the last block handed on.
    bool wentSequential() const { return sequential_ != nullptr; }
    // Blocks decoded at once at most, per decoder.
    std::size_t window() const { return window_; }

private:
    enum class Mode { Header, Blocks, Sequential, Finished };
    struct InFlight {
        std::shared_ptr<Bzip2BlockJob> job;
        std::uint64_t startBit;
        std::uint32_t crc;
    };

    void scan();
    void submitBlock(std::uint64_t start, std::uint64_t end);
    // Hands on the oldest block; false when it failed (the decoder is then sequential).
    bool emitOldest(const ByteSink& sink);
    void checkEnd(const ByteSink& sink);
    // From `startBit` on, one libbz2 decoder takes the rest of the stream.
    void goSequential(std::uint64_t startBit, const ByteSink& sink);
    void feedSequential(const unsigned char* data, std::size_t size, const ByteSink& sink);
    void dropConsumed();
    std::uint64_t bitsAt(std::uint64_t bit, int count) const;
    std::uint64_t receivedBits() const { return (base_ + buffer_.size()) * 8; }

    Bzip2BlockPool* pool_;
    std::size_t window_;
    Mode mode_ = Mode::Header;
    char level_ = '9';
    // Received bytes from byte `base_` of the body on: everything not yet handed on.
    std::vector<unsigned char> buffer_;
    std::uint64_t base_ = 0;
    // Bit scanning.
    std::uint64_t scanBit_ = 0;  // next bit to shift into `shift_`
    std::uint64_t shift_ = 0;
    std::uint64_t segmentStart_ = 0;  // the magic that begins the piece being gathered
    bool segmentIsEnd_ = false;
    bool haveSegment_ = false;
    std::deque<InFlight> inFlight_;
    std::uint32_t combinedCrc_ = 0;
    std::uint64_t blocksDone_ = 0;
    // Sequential decoding, after a piece failed.
    std::unique_ptr<Bzip2StreamDecoder> sequential_;
    std::uint64_t skipOutput_ = 0;  // the seed block's content
};

// Bits [0, bitCount) of `bytes` hold one bzip2 block (its magic to its last bit) whose content has the
// CRC `crc`; its content is `contentSize` bytes long, and `bitCount % 8 == bitsMod8`. Lets a decoder
// start within a stream and still see the stream's combined CRC come out right.
struct Bzip2SeedBlock {
    std::vector<unsigned char> bytes;
    std::uint64_t bitCount = 0;
    std::size_t contentSize = 0;
};
Bzip2SeedBlock makeBzip2SeedBlock(std::uint32_t crc, unsigned bitsMod8);

// The bzip2 CRC of `data` (CRC-32, most significant bit first).
std::uint32_t bzip2Crc(const unsigned char* data, std::size_t size);

}  // namespace pkv
