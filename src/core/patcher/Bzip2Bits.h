// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pkv {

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

// The bit level of a bzip2 stream, as the block-parallel decoder takes it apart and puts pieces of it
// together again.
namespace bzip2 {

inline constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
inline constexpr std::uint64_t kEndMagic = 0x177245385090ull;
inline constexpr std::uint64_t kMagicMask = (1ull << 48) - 1;

// For each value of the byte before the one being scanned, the bit offsets j at which a block or end
// magic could end in the scanned byte (the window `shift >> (7 - j)` holds that byte at its bits j+1
// to j+8). Most bytes fit no offset, so most of the stream is scanned with one look-up a byte.
const std::array<std::uint8_t, 256>& magicOffsetsByPreviousByte();

// The combined CRC of a stream takes each block's CRC in turn: rotated left by one, then xored.
inline std::uint32_t combineCrc(std::uint32_t combined, std::uint32_t blockCrc) {
    return ((combined << 1) | (combined >> 31)) ^ blockCrc;
}

// Bits [first, first + count) of `src`, whose byte 0 holds bits 0 to 7, most significant first.
inline std::uint64_t readBits(const unsigned char* src, std::uint64_t first, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
        std::uint64_t b = first + static_cast<std::uint64_t>(i);
        v = (v << 1) | ((src[b >> 3] >> (7 - (b & 7))) & 1u);
    }
    return v;
}

inline std::vector<char> streamHeader(char level) { return {'B', 'Z', 'h', level}; }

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

}  // namespace bzip2
}  // namespace pkv
