// SPDX-License-Identifier: Apache-2.0
#include "patcher/ByteBlocks.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace pkv {

// Stores appended bytes in fixed blocks, filling the last one before adding another; pieces() and
// toString() read them back in order, with size_ telling how much of the last block counts.
void ByteBlocks::append(const char* data, std::size_t size) {
    while (size > 0) {
        std::size_t used = size_ % kBlockSize;
        // At 8 MiB held, both blocks are full and a third is added; at 5 MiB, copying goes on 1
        // MiB into the second.
        if (used == 0 && size_ / kBlockSize == blocks_.size()) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
        }
        std::size_t n = std::min(size, kBlockSize - used);
        std::memcpy(blocks_.back().get() + used, data, n);
        size_ += n;
        data += n;
        size -= n;
    }
}

// The views survive later appends, which never move a block, but not clear().
std::vector<std::string_view> ByteBlocks::pieces() const {
    std::vector<std::string_view> out;
    std::size_t left = size_;
    for (const auto& block : blocks_) {
        if (left == 0) break;
        std::size_t n = std::min(left, kBlockSize);
        out.emplace_back(block.get(), n);
        left -= n;
    }
    return out;
}

std::string ByteBlocks::toString() const {
    std::string out;
    out.reserve(size_);
    for (auto piece : pieces()) out.append(piece);
    return out;
}

void ByteBlocks::clear() {
    blocks_.clear();
    size_ = 0;
}

}  // namespace pkv
