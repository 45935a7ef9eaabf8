// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "patcher/Bzip2.h"
#include "patcher/Bzip2Bits.h"
#include "patcher/Bzip2BlockPool.h"

namespace pkv {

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

    // Another block may go out: under the window, and under the pool's budget unless none is out yet.
    bool roomForBlock() const;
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

}  // namespace pkv
