// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "patcher/Bzip2.h"

namespace pkv {
class Bzip2BlockPool;
}

namespace pkv {

// The fixed part of a BSDIFF40 patch (bsdiff 4's format).
struct Bsdiff40Header {
    std::int64_t controlLength = 0;  // compressed control block
    std::int64_t diffLength = 0;     // compressed diff block
    std::int64_t newLength = 0;      // length of the content the patch makes
};

// Reads and checks the 32-byte header against the patch's length. Throws CorruptPatchError.
Bsdiff40Header readBsdiff40Header(std::string_view patch);

// Decodes one of the format's 8-byte integers: 63 bits of magnitude, little-endian, top bit the sign.
std::int64_t decodeBsdiffInteger(const unsigned char* bytes);

// Applies a BSDIFF40 patch to `old`, as bsdiff 4's bspatch does. The new content only ever grows at
// its end, so it goes to `out` in order, piece by piece, and is never held here. Every length,
// offset and sign is checked before use: a patch that is corrupt or hostile (a block that is not bzip2
// included) throws CorruptPatchError, having passed at most `newLength` bytes to `out`.
// The diff and extra blocks are decoded on `pool` (or, without, on threads made for the patch).
void applyBsdiff40(std::string_view patch, std::string_view old, const ByteSink& out, Bzip2BlockPool* pool = nullptr);

// The same, collected into one string (for small contents and tests).
std::string applyBsdiff40(std::string_view patch, std::string_view old);

}  // namespace pkv
