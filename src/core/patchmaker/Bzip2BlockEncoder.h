// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pkv {

// Where one block lies in a bzip2 stream (bits counted from the first byte's highest bit) and its CRC.
struct Bzip2Block {
    std::uint64_t fromBit = 0, toBit = 0;
    std::uint32_t crc = 0;
};

// Compresses bytes that arrive in pieces into one bzip2 stream (level 9), its blocks compressed on
// several threads: each piece of input small enough to make one block is compressed by libbz2 as a
// stream of its own, and the blocks are then joined bit by bit into one stream with one combined CRC.
// Any bzip2 decoder reads the result as the one stream it is (the launcher's downloads must be one).
// Memory: about three times `threads` pieces.
class Bzip2BlockEncoder {
public:
    explicit Bzip2BlockEncoder(unsigned threads);

    void feed(const char* data, std::size_t size);
    // Appends a block that another stream holds (bits [fromBit, toBit) of `bytes`, which begin at that
    // stream's byte fromBit / 8) as it is: a piece whose input is the same needs no compressing again.
    // What was fed before is compressed first, so the blocks keep the order of their input.
    void feedBlock(std::string_view bytes, const Bzip2Block& block);
    // Every block so far, in the order of the input, where it lies in this stream.
    const std::vector<Bzip2Block>& blocks() const { return blocks_; }

    // Hands over the compressed bytes made so far (whole bytes; the bits of a byte not yet full stay).
    std::string takeOutput();
    // Ends the stream and hands over the rest; the encoder is spent.
    std::string finish();

    // Input bytes a block is made from: with libbz2's run-length step growing them by at most 5/4,
    // they stay below its 899,981-byte block at level 9, so each piece is one block.
    static constexpr std::size_t kPieceBytes = 700000;

private:
    void compressPending();
    void putBits(std::uint64_t value, int count);
    void putBitsOf(std::string_view bytes, std::uint64_t from, std::uint64_t to);
    void putBlock(std::string_view bytes, const Bzip2Block& block);
    void start();

    unsigned threads_;
    std::string pending_;           // input not compressed yet
    std::string out_;               // whole bytes made
    std::uint64_t takenBytes_ = 0;  // handed over by takeOutput()
    std::vector<Bzip2Block> blocks_;
    std::uint64_t bitBuffer_ = 0;
    int bitCount_ = 0;  // bits in bitBuffer_, fewer than 8 between calls
    std::uint32_t combinedCrc_ = 0;
    bool started_ = false, finished_ = false;
};

}  // namespace pkv
