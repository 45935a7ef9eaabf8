// SPDX-License-Identifier: Apache-2.0
#pragma once

// One fuzz target: libFuzzer's entry point. Each target file defines it; the same file is linked with
// libFuzzer's main (clang builds) or with ReplayMain.cpp, which feeds it every file of a corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace pkv::fuzz {

// A property that must hold for every input; its failure is a finding (the fuzzer records the input).
inline void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property violated: %s\n", what);
        std::abort();
    }
}

}  // namespace pkv::fuzz
