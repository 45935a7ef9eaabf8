// SPDX-License-Identifier: Apache-2.0
// libdivsufsort's 64-bit header repeats the 32-bit one's names, so it has a file of its own.
#include <divsufsort64.h>

#include <stdexcept>

#include "patchmaker/SuffixArray.h"

namespace pkv {

std::unique_ptr<std::int64_t[]> suffixArray64(std::string_view text) {
    std::unique_ptr<std::int64_t[]> sa(new std::int64_t[text.size() + 1]);
    if (text.empty()) return sa;
    if (divsufsort64(reinterpret_cast<const sauchar_t*>(text.data()), sa.get(), static_cast<saidx64_t>(text.size())) !=
        0) {
        throw std::bad_alloc();
    }
    return sa;
}

}  // namespace pkv
