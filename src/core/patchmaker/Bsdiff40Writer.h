// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "patcher/Bsdiff40Format.h"

namespace pkv {

struct Bsdiff40Options {
    // Called now and then from the diffing thread with how many bytes of the new content are done.
    std::function<void(std::uint64_t done)> progress;
    // Threads that scan (0: one per logical processor). With one, a patch is exactly what a single
    // scan of the whole content makes; with more, large contents are scanned in stretches.
    unsigned threads = 0;
    // Bytes of the new content per stretch (0: chosen from its size and the threads).
    std::uint64_t stretchBytes = 0;
    // Parts of the old content sorted side by side, each with a suffix array of its own (0: one per
    // thread, at most 4, once the old content is 16 MiB or more; else one).
    unsigned sortParts = 0;
};

// Makes a BSDIFF40 patch that turns `old` into `next`: suffix arrays of `old` (libdivsufsort; a large
// `old` in parts sorted on all cores), a scan of `next` for long approximate matches extended forwards
// and backwards (stretches of a large `next` on all cores), and the control, diff and extra blocks each
// compressed as one bzip2 stream (level 9) while the scan goes on. Holds `old`, its suffix arrays (4
// bytes a byte below 2 GiB), the control triples and the compressed blocks; never the uncompressed diff
// and extra blocks.
std::string makeBsdiff40(std::string_view old, std::string_view next, const Bsdiff40Options& options = {});

}  // namespace pkv
