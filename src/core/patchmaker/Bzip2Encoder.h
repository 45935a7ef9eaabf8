// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace pkv {

// Compresses bytes that arrive in pieces into one bzip2 stream held in memory (libbz2, level 9 by
// default: what the launcher's downloads and BSDIFF40 blocks are made with).
class Bzip2Encoder {
public:
    explicit Bzip2Encoder(int level = 9);
    ~Bzip2Encoder();
    Bzip2Encoder(const Bzip2Encoder&) = delete;
    Bzip2Encoder& operator=(const Bzip2Encoder&) = delete;

    void feed(const char* data, std::size_t size);
    void feed(std::string_view bytes) { feed(bytes.data(), bytes.size()); }
    // Ends the stream and hands over the compressed bytes; the encoder is spent.
    std::string finish();
    // Hands over the compressed bytes made so far, so a large stream can go to a file as it is made.
    std::string takeOutput() { return std::exchange(out_, std::string()); }

private:
    void run(int action);

    bz_stream stream_{};
    std::string out_;
    bool finished_ = false;
};

std::string bzip2Compress(std::string_view bytes, int level = 9);

}  // namespace pkv
