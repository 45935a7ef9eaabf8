// SPDX-License-Identifier: Apache-2.0
// The block-parallel decoder against libbz2 decoding the same body alone: a body that one of them
// accepts, the other must accept with the same content and the same end. The first byte chooses the
// size of the body's chunks.
#include <algorithm>
#include <string>

#include "FuzzTarget.h"
#include "patcher/Bzip2.h"
#include "patcher/Bzip2Parallel.h"
#include "patcher/PatcherErrors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::size_t chunkSizes[] = {1, 3, 64, 1000, 8192, 65536, ~std::size_t{0}};
    static pkv::Bzip2BlockPool pool(2);
    std::size_t chunk = chunkSizes[data[0] % std::size(chunkSizes)];
    const char* body = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    std::string expected;
    bool expectedFailed = false;
    pkv::Bzip2StreamDecoder alone;
    try {
        alone.feed(body, length, [&](const char* out, std::size_t n) { expected.append(out, n); });
    } catch (const pkv::Bzip2Error&) {
        expectedFailed = true;
    }

    std::string got;
    bool failed = false;
    pkv::Bzip2ParallelDecoder decoder(data[0] & 0x80 ? nullptr : &pool);
    auto sink = [&](const char* out, std::size_t n) { got.append(out, n); };
    try {
        for (std::size_t at = 0; at < length; at += chunk) decoder.feed(body + at, std::min(chunk, length - at), sink);
        decoder.finish(sink);
    } catch (const pkv::Bzip2Error&) {
        failed = true;
    }
    pkv::fuzz::check(failed == expectedFailed, "fails exactly when libbz2 alone fails");
    if (!failed) {
        pkv::fuzz::check(got == expected, "the same content as libbz2 alone");
        pkv::fuzz::check(decoder.finished() == alone.finished(), "ends where libbz2 alone ends");
    }
    return 0;
}
