// SPDX-License-Identifier: Apache-2.0
#include "patchmaker/SuffixArray.h"

#include <divsufsort.h>

#include <limits>
#include <stdexcept>

namespace pkv {

// Sorts the suffixes of a text with libdivsufsort into an array the caller owns. The array has one
// entry more than the text has bytes, and a text of 2147483647 bytes or more is refused.
std::unique_ptr<std::int32_t[]> suffixArray32(std::string_view text) {
    if (text.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("text too long for a 32-bit suffix array");
    }
    std::unique_ptr<std::int32_t[]> sa(new std::int32_t[text.size() + 1]);
    if (text.empty()) return sa;
    if (divsufsort(reinterpret_cast<const sauchar_t*>(text.data()), sa.get(), static_cast<saidx_t>(text.size())) != 0) {
        throw std::bad_alloc();
    }
    return sa;
}

}  // namespace pkv
