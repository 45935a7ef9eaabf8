// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <vector>

namespace pkv {

// One file an update will write: the size its new content is expected to have (what the measuring step
// gave) and the size of the file it replaces (0 for a new one).
struct FileToWrite {
    std::uint64_t newBytes = 0;
    std::uint64_t oldBytes = 0;
};

// The bytes the update of `files` needs free on the installation's disk at its peak, with `parallel`
// files being written at once. Each file's new content is staged beside the old one until it replaces
// it: what the files grow by, plus, for those written at the same time, the part of their new content
// that the old still holds room for (for the largest of them).
std::uint64_t updateSpaceNeed(const std::vector<FileToWrite>& files, int parallel);

}  // namespace pkv
