// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace pkv {

// The suffix array of `text` (libdivsufsort): the start of every suffix, in sorted order. 32-bit
// entries while the text allows them, which halves the memory of the largest thing a diff holds.
// Left uninitialised until the sort fills it: it is the largest allocation, and zeroing it first costs.
std::unique_ptr<std::int32_t[]> suffixArray32(std::string_view text);
std::unique_ptr<std::int64_t[]> suffixArray64(std::string_view text);

}  // namespace pkv
