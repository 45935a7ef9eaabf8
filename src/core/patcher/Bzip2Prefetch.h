// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "patcher/Bzip2.h"
#include "patcher/Bzip2Parallel.h"

namespace pkv {

// Reads a bzip2 stream held in memory in pieces. With `ahead` it decompresses on a thread of its own,
// at most a few pieces in front of its reader, its bzip2 blocks spread over `pool`'s threads, so the
// blocks of a patch decompress at the same time while memory stays bounded; without, it decompresses
// on the reader's thread.
class Bzip2PieceReader {
public:
    static constexpr std::size_t kPieceSize = 256u << 10;
    static constexpr std::size_t kPiecesAhead = 4;

    Bzip2PieceReader(std::string_view compressed, bool ahead, Bzip2BlockPool* pool = nullptr);
    ~Bzip2PieceReader();
    Bzip2PieceReader(const Bzip2PieceReader&) = delete;
    Bzip2PieceReader& operator=(const Bzip2PieceReader&) = delete;

    // The next up to `max` bytes of content, empty only when the content has ended (or its compressed
    // bytes ran out). The bytes may be changed and stay valid until the next call. Throws Bzip2Error
    // on invalid data.
    std::span<char> next(std::size_t max);

private:
    struct Piece {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };
    void produce();
    bool fill();  // decompresses one piece into `queue_`; false once the content has ended
    // Waits for room in `queue_`; false when the reader is going away.
    bool push(Piece piece);

    std::string_view compressed_;
    Bzip2BlockPool* pool_;
    Bzip2BlockReader reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    bool ended_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    Piece current_;
    std::size_t used_ = 0;
    std::thread producer_;
};

}  // namespace pkv
