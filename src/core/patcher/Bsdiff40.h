// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "patcher/Bsdiff40Format.h"
#include "patcher/Bzip2.h"

namespace pkv {
class Bzip2BlockPool;
}

namespace pkv {

// Reads and checks the 32-byte header against the patch's length. Throws CorruptPatchError.
Bsdiff40Header readBsdiff40Header(std::string_view patch);

// Applies a BSDIFF40 patch to `old`, as bsdiff 4's bspatch does. The new content only ever grows at
// its end, so it goes to `out` in order, piece by piece, and is never held here. Every length,
// offset and sign is checked before use: a patch that is corrupt or hostile (a block that is not bzip2
// included) throws CorruptPatchError, having passed at most `newLength` bytes to `out`.
// The diff and extra blocks are decoded on `pool` (or, without, on threads made for the patch).
void applyBsdiff40(std::string_view patch, std::string_view old, const ByteSink& out, Bzip2BlockPool* pool = nullptr);

// The same, collected into one string (for small contents and tests).
std::string applyBsdiff40(std::string_view patch, std::string_view old);

}  // namespace pkv
