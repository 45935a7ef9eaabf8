// The BSDIFF40 applier on a decompressed patch (as doPatch holds it after its digest check) against a
// fixed small old file; the new content goes to a sink that only counts it.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string old = oldFile();
    std::string_view patch(reinterpret_cast<const char*>(data), size);
    std::int64_t written = 0;
    try {
        pkv::applyBsdiff40(patch, old, [&](const char*, std::size_t n) { written += static_cast<std::int64_t>(n); });
        pkv::fuzz::check(written == pkv::readBsdiff40Header(patch).newLength, "applied patch gives its new length");
    } catch (const pkv::CorruptPatchError&) {
        if (size >= 32) {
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
