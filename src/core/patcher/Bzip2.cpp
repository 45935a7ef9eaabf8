// SPDX-License-Identifier: Apache-2.0
#include "patcher/Bzip2.h"

#include <algorithm>
#include <climits>
#include <string>

#include "patcher/PatcherErrors.h"

namespace pkv {
namespace {

// Wraps libbz2's low-level decompression in two forms: a decoder that is fed input and pushes
// output to a sink, and a reader that fills the caller's buffer on demand. Both keep a bz_stream
// from constructor to destructor, loop until a call's input or room is used up, and stop for good
// at the end marker. Failure codes become exceptions in raiseFor.
constexpr std::size_t kOutputPiece = std::size_t{256} * 1024;

// Only the two data errors become Bzip2Error, which applyBsdiff40 reports as a corrupt patch.
// Running out of memory says nothing about the input, so it stays a plain Error.
[[noreturn]] void raiseFor(int rc) {
    switch (rc) {
        case BZ_DATA_ERROR_MAGIC: throw Bzip2Error("Invalid bzip2 stream: not bzip2 data");
        case BZ_DATA_ERROR: throw Bzip2Error("Invalid bzip2 stream: corrupt data");
        case BZ_MEM_ERROR: throw Error("bzip2 decompressor out of memory");
        default: throw Error("bzip2 decompressor failed (code " + std::to_string(rc) + ")");
    }
}

void init(bz_stream& s) {
    int rc = BZ2_bzDecompressInit(&s, 0, 0);
    if (rc != BZ_OK) raiseFor(rc);
}

// bz_stream counts bytes in unsigned int; larger sizes are cut here and the callers' loops take
// the rest in later rounds.
unsigned int clampToUInt(std::size_t n) { return static_cast<unsigned int>(std::min<std::size_t>(n, UINT_MAX)); }

}  // namespace

Bzip2StreamDecoder::Bzip2StreamDecoder() : out_(kOutputPiece) { init(stream_); }

Bzip2StreamDecoder::~Bzip2StreamDecoder() { BZ2_bzDecompressEnd(&stream_); }

void Bzip2StreamDecoder::feed(const char* data, std::size_t size, const ByteSink& sink) {
    while (!finished_ && size > 0) {
        unsigned int given = clampToUInt(size);
        stream_.next_in = const_cast<char*>(data);  // bzlib's API is not const-correct; it only reads
        stream_.avail_in = given;
        // Drain everything this input yields before taking more.
        while (!finished_) {
            unsigned int before = stream_.avail_in;
            stream_.next_out = out_.data();
            stream_.avail_out = static_cast<unsigned int>(out_.size());
            int rc = BZ2_bzDecompress(&stream_);
            if (rc != BZ_OK && rc != BZ_STREAM_END) raiseFor(rc);
            std::size_t produced = out_.size() - stream_.avail_out;
            if (produced > 0) sink(out_.data(), produced);
            // Another BZ2_bzDecompress call after the end would return a sequence error, so this
            // flag ends both loops and turns later feeds into no-ops.
            if (rc == BZ_STREAM_END) finished_ = true;
            // A full output buffer may mean that libbz2 still holds more, so the loop goes on even
            // with no input left.
            if (stream_.avail_in == 0 && produced < out_.size()) break;
            if (produced == 0 && stream_.avail_in == before) break;
        }
        std::size_t used = given - stream_.avail_in;
        data += used;
        size -= used;
        if (used == 0 && !finished_) break;  // cannot happen with bzlib, but never spin
    }
}

// Keeps a view, not a copy: the compressed bytes must outlive the reader.
Bzip2BlockReader::Bzip2BlockReader(std::string_view compressed) : rest_(compressed) { init(stream_); }

Bzip2BlockReader::~Bzip2BlockReader() { BZ2_bzDecompressEnd(&stream_); }

std::size_t Bzip2BlockReader::read(char* dst, std::size_t size) {
    std::size_t got = 0;
    while (got < size && !ended_) {
        unsigned int given = clampToUInt(rest_.size());
        stream_.next_in = const_cast<char*>(rest_.data());
        stream_.avail_in = given;
        unsigned int want = clampToUInt(size - got);
        stream_.next_out = dst + got;
        stream_.avail_out = want;
        int rc = BZ2_bzDecompress(&stream_);
        if (rc != BZ_OK && rc != BZ_STREAM_END) raiseFor(rc);
        std::size_t used = given - stream_.avail_in;
        std::size_t produced = want - stream_.avail_out;
        rest_.remove_prefix(used);
        got += produced;
        // The end marker, or compressed bytes used up and nothing more comes out: the block is cut short.
        if (rc == BZ_STREAM_END || (used == 0 && produced == 0)) ended_ = true;
    }
    return got;
}

}  // namespace pkv
