// SPDX-License-Identifier: Apache-2.0
#include "patcher/Bzip2Bits.h"

#include <bzlib.h>

#include <stdexcept>

#include "patcher/PatcherErrors.h"

namespace pkv {

namespace {

// Computes bzip2's checksum, builds the look-up table for finding block and end magics at any bit
// offset, and makes small seed blocks with a chosen CRC. The seed maker picks content that reaches
// the CRC, has libbz2 compress it, and cuts the block's bits out of the resulting stream. Both
// tables are built once, on first use, and then only read.
constexpr std::uint32_t kCrcPolynomial = 0x04c11db7u;

const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 24;
            // Entry i is what eight shifts do to a top byte of i. For i = 1, seven shifts bring
            // the bit to the top and the eighth drops it and xors the polynomial, so t[1] is
            // 0x04c11db7.
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ kCrcPolynomial : c << 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

namespace bzip2 {

const std::array<std::uint8_t, 256>& magicOffsetsByPreviousByte() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (std::uint64_t magic : {kBlockMagic, kEndMagic}) {
            // For the block magic, j = 7 takes 0x53, the byte before its last, and sets bit 7 of
            // t[0x53]. Entries are or-ed because several offsets may share a byte value.
            for (int j = 0; j < 8; ++j) t[(magic >> (j + 1)) & 0xff] |= static_cast<std::uint8_t>(1u << j);
        }
        return t;
    }();
    return table;
}

}  // namespace bzip2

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
        // The polynomial is odd, so a set low bit shows that the forward step xored it in and had
        // shifted out a one, which is put back on top.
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
        // Feeding four bytes equals xoring them into the register and then feeding 32 zero bits,
        // so these four bring any prefix to the wanted CRC.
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
        // The stream ends with a 48-bit end magic, a 32-bit combined CRC and 0 to 7 padding bits,
        // so the magic is sought 80 + pad bits from the end. With a single block the combined CRC
        // equals the block's own.
        for (std::uint64_t pad = 0; pad < 8; ++pad) {
            std::uint64_t end = total - 80 - pad;
            if (bzip2::readBits(bits, end, 48) != bzip2::kEndMagic || bzip2::readBits(bits, end + 48, 32) != crc)
                continue;
            if (bzip2::readBits(bits, 32 + 48, 32) != crc) break;
            const std::uint64_t length = end - 32;
            // Bit 32 follows the stream header. In a 45-byte stream with 3 padding bits, end is
            // 277 and length 245, remainder 5; any other wanted remainder moves on to the next
            // attempt.
            if (length % 8 != bitsMod8 % 8) break;
            bzip2::BitWriter w;
            w.putRange(bits, 32, length);
            w.padToByte();
            Bzip2SeedBlock seed;
            seed.bytes.assign(w.bytes().begin(), w.bytes().end());
            // Leaves out the zero bits that padToByte added, so a caller must join the next block
            // at this bit, not at the byte's end.
            seed.bitCount = length;
            seed.contentSize = content.size();
            return seed;
        }
    }
    throw std::logic_error("bzip2 seed: no block of the wanted length");
}

}  // namespace pkv
