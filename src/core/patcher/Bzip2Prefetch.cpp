#include "patcher/Bzip2Prefetch.h"

#include <algorithm>

namespace pkv {

Bzip2PieceReader::Bzip2PieceReader(std::string_view compressed, bool ahead) : reader_(compressed) {
    if (ahead) producer_ = std::thread([this] { produce(); });
}

Bzip2PieceReader::~Bzip2PieceReader() {
    if (producer_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        producer_.join();
    }
}

bool Bzip2PieceReader::fill() {
    Piece piece{std::make_unique_for_overwrite<char[]>(kPieceSize), 0};
    piece.size = reader_.read(piece.bytes.get(), kPieceSize);
    bool more = piece.size == kPieceSize;
    std::lock_guard lock(mutex_);
    if (piece.size > 0) queue_.push_back(std::move(piece));
    if (!more) ended_ = true;
    return more;
}

void Bzip2PieceReader::produce() {
    try {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || queue_.size() < kPiecesAhead; });
                if (stopping_) return;
            }
            bool more = fill();
            changed_.notify_all();
            if (!more) return;
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
            ended_ = true;
        }
        changed_.notify_all();
    }
}

std::span<char> Bzip2PieceReader::next(std::size_t max) {
    if (used_ == current_.size) {
        if (!producer_.joinable()) {
            bool isEnded;
            {
                std::lock_guard lock(mutex_);
                isEnded = ended_;
            }
            if (queue_.empty() && !isEnded) fill();
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
        if (queue_.empty()) {
            if (failure_) std::rethrow_exception(failure_);
            return {};
        }
        current_ = std::move(queue_.front());
        queue_.pop_front();
        used_ = 0;
        lock.unlock();
        changed_.notify_all();
    }
    std::size_t n = std::min(max, current_.size - used_);
    std::span<char> out(current_.bytes.get() + used_, n);
    used_ += n;
    return out;
}

}  // namespace pkv
