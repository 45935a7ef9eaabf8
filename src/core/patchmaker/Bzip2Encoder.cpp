// SPDX-License-Identifier: Apache-2.0
#include "patchmaker/Bzip2Encoder.h"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace pkv {
namespace {

// Wraps libbz2's streaming compressor, collecting the compressed bytes in out_ until finish()
// hands them over. feed() and finish() set up the input and leave the output side to run(), which
// makes room as libbz2 needs it. After finish() the encoder accepts no more calls to either.
constexpr std::size_t kOutputStep = 1u << 20;

}  // namespace

Bzip2Encoder::Bzip2Encoder(int level) {
    int rc = BZ2_bzCompressInit(&stream_, level, 0, 0);
    if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
    if (rc != BZ_OK) throw std::runtime_error("bzip2 compressor failed to start (code " + std::to_string(rc) + ")");
}

Bzip2Encoder::~Bzip2Encoder() { BZ2_bzCompressEnd(&stream_); }

// Each round offers libbz2 one more step of room and then trims what it left unused. BZ_RUN ends
// when the input is used up, BZ_FINISH only at BZ_STREAM_END, however many rounds that takes.
void Bzip2Encoder::run(int action) {
    for (;;) {
        std::size_t had = out_.size();
        out_.resize(had + kOutputStep);
        stream_.next_out = out_.data() + had;
        stream_.avail_out = static_cast<unsigned int>(kOutputStep);
        int rc = BZ2_bzCompress(&stream_, action);
        out_.resize(out_.size() - stream_.avail_out);
        if (rc == BZ_STREAM_END) return;
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
            throw std::runtime_error("bzip2 compressor failed (code " + std::to_string(rc) + ")");
        }
        if (action == BZ_RUN && stream_.avail_in == 0) return;
    }
}

void Bzip2Encoder::feed(const char* data, std::size_t size) {
    if (finished_) throw std::logic_error("bzip2 stream already finished");
    while (size > 0) {
        // avail_in is an unsigned int, so larger input goes in by parts: 5,000,000,000 bytes take
        // three rounds where int has 32 bits.
        auto given = static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX / 2));
        stream_.next_in = const_cast<char*>(data);  // libbz2 only reads it
        stream_.avail_in = given;
        run(BZ_RUN);
        data += given;
        size -= given;
    }
}

std::string Bzip2Encoder::finish() {
    if (finished_) throw std::logic_error("bzip2 stream already finished");
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    run(BZ_FINISH);
    finished_ = true;
    out_.shrink_to_fit();
    return std::move(out_);
}

std::string bzip2Compress(std::string_view bytes, int level) {
    Bzip2Encoder encoder(level);
    encoder.feed(bytes);
    return encoder.finish();
}

}  // namespace pkv
