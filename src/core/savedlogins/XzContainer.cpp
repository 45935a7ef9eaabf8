// SPDX-License-Identifier: Apache-2.0
#include "savedlogins/XzContainer.h"

#include <lzma.h>

#include <cstdint>
#include <vector>

#include "errors/Error.h"

namespace pkv {
namespace {

// Far above what any store needs to unpack (the launcher writes preset 0, about 1 MiB of decoder
// memory and a few hundred bytes of text; xz's largest preset needs 65 MiB), and far below what a
// header can ask for: a .lzma header may ask for a 4 GiB dictionary, and a few kilobytes of xz can
// unpack to hundreds of megabytes.
constexpr std::uint64_t kDecoderMemoryLimit = 128u << 20;
constexpr std::size_t kMaxUnpackedBytes = 16u << 20;

enum class StreamEnd { Complete, CutShort, Invalid, TooLarge };

struct Decoded {
    StreamEnd end = StreamEnd::Invalid;
    std::string output;
    std::size_t consumed = 0;
};

// Decodes the stream at the start of `bytes` (xz or .lzma, told apart by its first bytes).
Decoded decodeOneStream(std::string_view bytes) {
    Decoded result;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_auto_decoder(&stream, kDecoderMemoryLimit, 0) != LZMA_OK) {
        throw Error("Cannot start the xz decoder");
    }
    stream.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    stream.avail_in = bytes.size();
    std::vector<std::uint8_t> buffer(std::size_t{64} * 1024);
    lzma_ret ret;
    do {
        stream.next_out = buffer.data();
        stream.avail_out = buffer.size();
        ret = lzma_code(&stream, LZMA_FINISH);
        result.output.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (ret == LZMA_OK && result.output.size() <= kMaxUnpackedBytes);
    result.consumed = bytes.size() - stream.avail_in;
    lzma_end(&stream);
    if (result.output.size() > kMaxUnpackedBytes) {
        result.end = StreamEnd::TooLarge;
    } else if (ret == LZMA_STREAM_END) {
        result.end = StreamEnd::Complete;
    } else if (ret == LZMA_BUF_ERROR && stream.avail_in == 0) {
        result.end = StreamEnd::CutShort;
    } else if (ret == LZMA_MEM_ERROR) {
        throw Error("Out of memory while unpacking the saved logins");
    } else {
        result.end = StreamEnd::Invalid;
    }
    return result;
}

}  // namespace

std::optional<std::string> decompress_lzma(std::string_view bytes) {
    if (bytes.empty()) return std::string();
    std::string out;
    bool decodedOne = false;
    while (!bytes.empty()) {
        Decoded stream = decodeOneStream(bytes);
        if (stream.end == StreamEnd::TooLarge) return std::nullopt;
        if (stream.end == StreamEnd::Invalid) break;
        if (stream.end == StreamEnd::CutShort) {
            // A file cut short during a write: what was decoded still goes to the JSON reader, which
            // takes it only when the whole text made it. Nothing decoded is not a stream at all.
            if (!stream.output.empty()) {
                out += stream.output;
                decodedOne = true;
            }
            break;
        }
        out += stream.output;
        decodedOne = true;
        if (out.size() > kMaxUnpackedBytes) return std::nullopt;
        bytes.remove_prefix(stream.consumed);
    }
    if (!decodedOne) return std::nullopt;
    return out;
}

std::string compressStoreText(std::string_view text) {
    std::string out(lzma_stream_buffer_bound(text.size()), '\0');
    std::size_t written = 0;
    lzma_ret ret = lzma_easy_buffer_encode(0 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64, nullptr,
                                           reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                           reinterpret_cast<std::uint8_t*>(out.data()), &written, out.size());
    if (ret != LZMA_OK) throw Error("The xz compressor failed (liblzma error " + std::to_string(ret) + ")");
    out.resize(written);
    return out;
}

}  // namespace pkv
