// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace pkv {

using ByteSink = std::function<void(const char* data, std::size_t size)>;

// Decompresses one bzip2 stream that arrives in pieces (a download body, chunk by chunk).
// A body cut short is not a failure here: the content just ends early, and its digest check catches it.
// Bytes after the end of the stream (a second stream, a proxy's trailer) are never content: they are
// dropped, so the digest alone decides whether the download is good.
class Bzip2StreamDecoder {
public:
    Bzip2StreamDecoder();
    ~Bzip2StreamDecoder();
    Bzip2StreamDecoder(const Bzip2StreamDecoder&) = delete;
    Bzip2StreamDecoder& operator=(const Bzip2StreamDecoder&) = delete;

    // Decompresses the piece; the output (possibly none) goes to `sink` in order. Throws Bzip2Error
    // when the bytes are not bzip2.
    void feed(const char* data, std::size_t size, const ByteSink& sink);
    // The end-of-stream marker has been read.
    bool finished() const { return finished_; }

private:
    bz_stream stream_{};
    bool finished_ = false;
    std::vector<char> out_;
};

// Reads a bzip2 stream held whole in memory, as many bytes at a time as asked (a block of a patch).
class Bzip2BlockReader {
public:
    explicit Bzip2BlockReader(std::string_view compressed);
    ~Bzip2BlockReader();
    Bzip2BlockReader(const Bzip2BlockReader&) = delete;
    Bzip2BlockReader& operator=(const Bzip2BlockReader&) = delete;

    // Fills `dst` with up to `size` bytes and returns how many it got: fewer only when the stream has
    // ended or its compressed bytes ran out. Throws Bzip2Error on invalid data.
    std::size_t read(char* dst, std::size_t size);

private:
    bz_stream stream_{};
    std::string_view rest_;
    bool ended_ = false;
};

}  // namespace pkv
