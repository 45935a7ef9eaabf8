// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pkv {

// The BSDIFF40 patch format of bsdiff 4, shared by the applier (Bsdiff40.h) and pellwick-publish's
// writer (patchmaker/Bsdiff40Writer.h). Header only, so that the writer needs nothing else of the
// patcher: a 32-byte header (the magic, then the three lengths below), then the control, diff and
// extra blocks, each one bzip2 stream; the extra block runs to the end of the patch.
inline constexpr std::string_view kBsdiff40Magic = "BSDIFF40";
inline constexpr std::size_t kBsdiffIntegerSize = 8;
inline constexpr std::size_t kBsdiff40HeaderSize = kBsdiff40Magic.size() + 3 * kBsdiffIntegerSize;
// A control triple: bytes of diff data, bytes of extra data, the seek of the old position.
inline constexpr std::size_t kBsdiffControlTripleSize = 3 * kBsdiffIntegerSize;

struct Bsdiff40Header {
    std::int64_t controlLength = 0;  // compressed control block
    std::int64_t diffLength = 0;     // compressed diff block
    std::int64_t newLength = 0;      // length of the content the patch makes
};

// A BSDIFF40 patch is its header and three bzip2 streams, which compress no further: compressed once
// more as a download, it decompresses to barely more than its compressed bytes. Twice them and 1 MiB
// bounds any genuine patch; content beyond that is a decompression bomb, never a patch.
inline constexpr std::uint64_t patchContentBound(std::uint64_t compressedBytes) {
    return 2 * compressedBytes + (std::uint64_t{1} << 20);
}

// The format's 8-byte integers: 63 bits of magnitude, little-endian, the top bit of the last byte the
// sign (so a negative zero reads as 0).
inline std::int64_t decodeBsdiffInteger(const unsigned char* bytes) {
    std::uint64_t magnitude = bytes[7] & 0x7fu;
    for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | bytes[i];
    auto value = static_cast<std::int64_t>(magnitude);  // at most 2^63 - 1
    return (bytes[7] & 0x80u) ? -value : value;
}

inline void encodeBsdiffInteger(std::int64_t value, unsigned char* out) {
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < kBsdiffIntegerSize; ++i) out[i] = static_cast<unsigned char>(magnitude >> (8 * i));
    out[7] &= 0x7f;
    if (value < 0) out[7] |= 0x80;
}

// The header's fields as written, unchecked: `bytes` holds at least kBsdiff40HeaderSize bytes and
// starts with the magic.
inline Bsdiff40Header decodeBsdiff40Header(const unsigned char* bytes) {
    const unsigned char* lengths = bytes + kBsdiff40Magic.size();
    return Bsdiff40Header{decodeBsdiffInteger(lengths), decodeBsdiffInteger(lengths + kBsdiffIntegerSize),
                          decodeBsdiffInteger(lengths + 2 * kBsdiffIntegerSize)};
}

// Writes the kBsdiff40HeaderSize bytes of `header` to `out`.
inline void encodeBsdiff40Header(const Bsdiff40Header& header, unsigned char* out) {
    for (std::size_t i = 0; i < kBsdiff40Magic.size(); ++i) out[i] = static_cast<unsigned char>(kBsdiff40Magic[i]);
    unsigned char* lengths = out + kBsdiff40Magic.size();
    encodeBsdiffInteger(header.controlLength, lengths);
    encodeBsdiffInteger(header.diffLength, lengths + kBsdiffIntegerSize);
    encodeBsdiffInteger(header.newLength, lengths + 2 * kBsdiffIntegerSize);
}

}  // namespace pkv
