// SPDX-License-Identifier: Apache-2.0
#include "support/Gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace pkv::test {

// Compresses a whole input in memory and wraps the result as a response that declares it. The
// output buffer gets zlib's worst-case size up front, so one Z_FINISH call can finish the stream
// without a loop.
std::string gzipCompress(std::string_view bytes) {
    z_stream z{};
    // 15 bits of window, and 16 more for the gzip wrapper instead of zlib's.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib could not start");
    }
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // total_out has to be read before deflateEnd; it cuts the worst-case buffer down to the bytes
    // written.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
    return out;
}

Response gzippedAnswer(const std::string& body) {
    return Response::ok(gzipCompress(body)).header("Content-Encoding", "gzip");
}

}  // namespace pkv::test
