// SPDX-License-Identifier: Apache-2.0
#include "patcher/Bsdiff40.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "patcher/Bzip2Prefetch.h"
#include "patcher/PatcherErrors.h"
#include "platform/Platform.h"

namespace pkv {
namespace {

// Rebuilds new content from old content and a BSDIFF40 patch, handing it to a sink as it is made.
// Both applyBsdiff40 overloads lead to applyChecked, which has readBsdiff40Header check the block
// lengths and then opens one reader on each of the three compressed blocks. Each control triple
// (x, y, z) drives one round: x diff bytes added to old bytes, y extra bytes passed on unchanged,
// then a move by z in the old content. newPos stays within the new length, while oldPos may lie
// outside the old content.
constexpr std::int64_t kMaxPiece = 1 << 30;

[[noreturn]] void corrupt(const std::string& why) { throw CorruptPatchError("Corrupt patch: " + why); }

// Below this much new content the blocks are decompressed on the caller's thread alone.
constexpr std::int64_t kConcurrentFrom = 1 << 20;

void applyChecked(std::string_view patch, std::string_view old, const ByteSink& out, Bzip2BlockPool* pool) {
    Bsdiff40Header header = readBsdiff40Header(patch);
    // With a control length of 100 and a diff length of 50, the blocks start at 32, 132 and 182.
    // The header check keeps these offsets within the patch, which the substr calls below rely on.
    auto controlStart = kBsdiff40HeaderSize;
    auto diffStart = controlStart + static_cast<std::size_t>(header.controlLength);
    auto extraStart = diffStart + static_cast<std::size_t>(header.diffLength);
    // The diff and extra blocks decompress on threads of their own, a few pieces ahead of their use.
    bool concurrent = header.newLength >= kConcurrentFrom;
    // Declared before the readers, which hold its raw pointer, so it is destroyed after them.
    std::unique_ptr<Bzip2BlockPool> ownPool;
    if (concurrent && !pool) {
        ownPool = std::make_unique<Bzip2BlockPool>(platform().processorCount());
        pool = ownPool.get();
    }
    Bzip2PieceReader control(patch.substr(controlStart, static_cast<std::size_t>(header.controlLength)), false);
    Bzip2PieceReader diff(patch.substr(diffStart, static_cast<std::size_t>(header.diffLength)), concurrent, pool);
    Bzip2PieceReader extra(patch.substr(extraStart), concurrent, pool);

    const auto oldSize = static_cast<std::int64_t>(old.size());
    const auto* oldBytes = reinterpret_cast<const unsigned char*>(old.data());
    std::int64_t newPos = 0;
    std::int64_t oldPos = 0;

    // A triple with x = y = 0 leaves newPos alone but uses up 24 control bytes, so the loop still
    // ends, at the latest when the control block runs out. A new length of 0 reads no triple at
    // all.
    while (newPos < header.newLength) {
        unsigned char triple[kBsdiffControlTripleSize];
        for (std::size_t got = 0; got < sizeof triple;) {
            auto piece = control.next(sizeof triple - got);
            if (piece.empty()) corrupt("control block ends early");
            std::memcpy(triple + got, piece.data(), piece.size());
            got += piece.size();
        }
        std::int64_t x = decodeBsdiffInteger(triple);
        std::int64_t y = decodeBsdiffInteger(triple + kBsdiffIntegerSize);
        std::int64_t z = decodeBsdiffInteger(triple + 2 * kBsdiffIntegerSize);
        if (x < 0 || y < 0) corrupt("negative length in control data");
        // Compared by subtraction: newPos + x could overflow, but newPos never exceeds newLength,
        // so the difference cannot.
        if (x > header.newLength - newPos) corrupt("diff data runs past the new length");
        std::int64_t oldEnd = 0;
        if (__builtin_add_overflow(oldPos, x, &oldEnd)) corrupt("old position overflows");

        // x bytes of diff data, each added to the old byte at the same offset (when there is one).
        for (std::int64_t done = 0; done < x;) {
            auto piece = diff.next(static_cast<std::size_t>(std::min<std::int64_t>(x - done, kMaxPiece)));
            if (piece.empty()) corrupt("diff block ends early");
            auto n = static_cast<std::int64_t>(piece.size());
            std::int64_t at = oldPos + done;  // within [oldPos, oldEnd]: cannot overflow
            // Clips the piece to the old content. With at = -3, n = 10 and oldSize = 5, lo is 0
            // and hi is 5: bytes 3 to 7 of the piece get old bytes added, the first three and last
            // two go out as they came.
            std::int64_t lo = std::max<std::int64_t>(at, 0);
            std::int64_t hi = std::min<std::int64_t>(at + n, oldSize);
            if (lo < hi) {
                auto* dst = reinterpret_cast<unsigned char*>(piece.data()) + (lo - at);
                const unsigned char* src = oldBytes + lo;
                auto count = static_cast<std::size_t>(hi - lo);
                // The sum wraps modulo 256, as the format needs: 250 + 10 gives 4.
                for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<unsigned char>(dst[i] + src[i]);
            }
            out(piece.data(), piece.size());
            done += n;
        }
        newPos += x;
        oldPos = oldEnd;

        if (y > header.newLength - newPos) corrupt("extra data runs past the new length");
        for (std::int64_t done = 0; done < y;) {
            auto piece = extra.next(static_cast<std::size_t>(std::min<std::int64_t>(y - done, kMaxPiece)));
            if (piece.empty()) corrupt("extra block ends early");
            out(piece.data(), piece.size());
            done += static_cast<std::int64_t>(piece.size());
        }
        newPos += y;

        // z may have either sign and may leave oldPos before or after the old content; only
        // overflow is an error.
        if (__builtin_add_overflow(oldPos, z, &oldPos)) corrupt("old position overflows");
    }
}

}  // namespace

Bsdiff40Header readBsdiff40Header(std::string_view patch) {
    if (patch.size() < kBsdiff40HeaderSize) corrupt("shorter than its header");
    if (patch.substr(0, kBsdiff40Magic.size()) != kBsdiff40Magic) corrupt("not a BSDIFF40 patch");
    Bsdiff40Header h = decodeBsdiff40Header(reinterpret_cast<const unsigned char*>(patch.data()));
    if (h.controlLength < 0 || h.diffLength < 0 || h.newLength < 0) corrupt("negative length in header");
    auto available = static_cast<std::uint64_t>(patch.size() - kBsdiff40HeaderSize);
    auto control = static_cast<std::uint64_t>(h.controlLength);
    auto diff = static_cast<std::uint64_t>(h.diffLength);
    // With 100 bytes after the header, a control length of 60 leaves 40, so a diff length of 50 is
    // refused. Subtracting avoids a sum that could wrap. What is left, possibly nothing, is the
    // extra block.
    if (control > available || diff > available - control) corrupt("header's block lengths exceed the patch");
    return h;
}

// Only Bzip2Error is translated; other exception types pass through unchanged. Pieces already
// given to the sink are not taken back, so the caller must discard them on failure.
void applyBsdiff40(std::string_view patch, std::string_view old, const ByteSink& out, Bzip2BlockPool* pool) {
    try {
        applyChecked(patch, old, out, pool);
    } catch (const Bzip2Error& e) {
        corrupt(e.what());
    }
}

std::string applyBsdiff40(std::string_view patch, std::string_view old) {
    std::string result;
    applyBsdiff40(patch, old, [&](const char* data, std::size_t size) { result.append(data, size); });
    return result;
}

}  // namespace pkv
