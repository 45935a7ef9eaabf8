// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace pkv {

// Bytes appended in order and kept in fixed blocks, so growing never copies what is held nor needs
// twice the memory for a moment, and only what has really arrived is allocated.
class ByteBlocks {
public:
    static constexpr std::size_t kBlockSize = 4u << 20;

    void append(const char* data, std::size_t size);
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    std::size_t size() const { return size_; }
    // The held bytes as consecutive pieces.
    std::vector<std::string_view> pieces() const;
    std::string toString() const;
    void clear();

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace pkv
