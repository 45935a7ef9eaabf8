// SPDX-License-Identifier: Apache-2.0
// The BSDIFF40 applier on a decompressed patch (as doPatch holds it after its digest check) against a
// fixed small old file; the new content goes to a sink that only counts it.
//
// An input that starts with "BSDIFF40" is the patch as it stands. Any other input gives the patch's
// parts with its three blocks not yet compressed, so that the fuzzer reaches the control data instead
// of mutating bzip2 streams: 8 bytes of new length, 2 + 2 bytes of control and diff block lengths
// (little-endian), then the control, diff and extra blocks; this target compresses them.
#include <bzlib.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "FuzzTarget.h"
#include "patcher/Bsdiff40.h"
#include "patcher/PatcherErrors.h"

namespace {

std::string oldFile() {
    std::string old;
    for (int i = 0; i < 512; ++i) old += static_cast<char>((i * 131 + 7) & 0xff);
    old += "Pellwick Oskaval game data, version 1.5.8\n";
    return old;
}

std::string bzip2(std::string_view bytes) {
    unsigned int capacity = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 700);
    std::string out(capacity, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &capacity, const_cast<char*>(bytes.data()),
                                 static_cast<unsigned int>(bytes.size()), 1, 0, 0) != BZ_OK) {
        std::abort();
    }
    out.resize(capacity);
    return out;
}

std::string le64(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// The patch from its uncompressed parts (see above); nothing when the input is too short.
std::string assemble(std::string_view in) {
    if (in.size() < 12) return {};
    auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])); };
    std::string newLength(in.substr(0, 8));
    std::size_t controlLength = static_cast<std::size_t>(byte(8) | byte(9) << 8);
    std::size_t diffLength = static_cast<std::size_t>(byte(10) | byte(11) << 8);
    in.remove_prefix(12);
    std::string_view control = in.substr(0, std::min(controlLength, in.size()));
    in.remove_prefix(control.size());
    std::string_view diff = in.substr(0, std::min(diffLength, in.size()));
    in.remove_prefix(diff.size());
    std::string c = bzip2(control), d = bzip2(diff), e = bzip2(in);
    return "BSDIFF40" + le64(c.size()) + le64(d.size()) + newLength + c + d + e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string old = oldFile();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string assembled;
    if (!input.starts_with("BSDIFF40")) {
        assembled = assemble(input);
        if (assembled.empty()) return 0;
        input = assembled;
    }
    std::string_view patch = input;
    std::int64_t written = 0;
    try {
        pkv::applyBsdiff40(patch, old, [&](const char*, std::size_t n) { written += static_cast<std::int64_t>(n); });
        pkv::fuzz::check(written == pkv::readBsdiff40Header(patch).newLength, "applied patch gives its new length");
    } catch (const pkv::CorruptPatchError&) {
        if (patch.size() >= 32) {
            std::int64_t newLength = 0;
            try {
                newLength = pkv::readBsdiff40Header(patch).newLength;
            } catch (const pkv::CorruptPatchError&) {
            }
            pkv::fuzz::check(written <= newLength, "a refused patch wrote at most its new length");
        }
    }
    return 0;
}
