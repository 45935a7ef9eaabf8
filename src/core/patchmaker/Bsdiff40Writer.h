#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pkv {

struct Bsdiff40Options {
    // Called now and then from the diffing thread with how many bytes of the new content are done.
    std::function<void(std::uint64_t done)> progress;
};

// Makes a BSDIFF40 patch that turns `old` into `next`: a suffix array of `old` (libdivsufsort), a scan
// of `next` for long approximate matches extended forwards and backwards, and the control, diff and
// extra blocks each compressed as one bzip2 stream (level 9) while the scan goes on. Holds `old`,
// its suffix array (4 bytes a byte below 2 GiB) and the compressed blocks; never the uncompressed ones.
std::string makeBsdiff40(std::string_view old, std::string_view next, const Bsdiff40Options& options = {});

// One of the format's 8-byte integers: magnitude in the low 63 bits, little-endian, top bit the sign.
void encodeBsdiffInteger(std::int64_t value, unsigned char* out);

}  // namespace pkv
