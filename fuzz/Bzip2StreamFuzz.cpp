// SPDX-License-Identifier: Apache-2.0
// The streaming bzip2 decoder as a download feeds it: the body in chunks (their size chosen by the first
// byte), the output into SHA-1 and nowhere else.
#include <algorithm>

#include "FuzzTarget.h"
#include "patcher/Bzip2.h"
#include "patcher/PatcherErrors.h"
#include "patcher/Sha1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::size_t chunkSizes[] = {1, 3, 64, 1000, 8192, 16384, 65536, ~std::size_t{0}};
    std::size_t chunk = chunkSizes[data[0] % std::size(chunkSizes)];
    const char* body = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    pkv::Bzip2StreamDecoder decoder;
    pkv::Sha1 sha;
    try {
        while (left > 0) {
            std::size_t n = std::min(chunk, left);
            decoder.feed(body, n, [&](const char* out, std::size_t m) { sha.update(out, m); });
            body += n;
            left -= n;
        }
    } catch (const pkv::Bzip2Error&) {
    }
    pkv::fuzz::check(sha.hexDigest().size() == 40, "digest of the output");
    return 0;
}
