#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pkv {

// The suffix array of `text` (libdivsufsort): the start of every suffix, in sorted order. 32-bit
// entries while the text allows them, which halves the memory of the largest thing a diff holds.
std::vector<std::int32_t> suffixArray32(std::string_view text);
std::vector<std::int64_t> suffixArray64(std::string_view text);

}  // namespace pkv
