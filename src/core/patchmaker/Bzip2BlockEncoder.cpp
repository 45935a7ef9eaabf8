// SPDX-License-Identifier: Apache-2.0
#include "patchmaker/Bzip2BlockEncoder.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "patchmaker/Bzip2Encoder.h"

namespace pkv {
namespace {

// Turns input into one bzip2 stream by compressing pieces as separate streams and splicing their
// blocks together. Input collects in pending_ until there is a full piece for every thread;
// compressPending() then compresses the pieces side by side, blockOf() finds the block's bits in
// each result, and putBlock() appends them in input order. Blocks need not end on a byte, so the
// unfinished byte carries over in bitBuffer_ from one block to the next. finish() writes the end
// marker and the combined CRC.
constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;
constexpr std::uint64_t kHeaderBits = 32;  // "BZh9"

// Highest bit first: at = 10 with count = 3 reads byte 1 at shifts 5, 4 and 3. A count of 0 gives
// 0, which blockOf() relies on when it tries no padding.
std::uint64_t bitsAt(std::string_view bytes, std::uint64_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i, ++at) {
        const auto byte = static_cast<unsigned char>(bytes[static_cast<std::size_t>(at / 8)]);
        value = (value << 1) | ((byte >> (7 - at % 8)) & 1u);
    }
    return value;
}

// A one-block stream's block. libbz2 ends a stream with the end magic, the stream's CRC (for one block,
// the block's) and zero bits up to a whole byte.
Bzip2Block blockOf(std::string_view stream) {
    const std::uint64_t bits = stream.size() * 8;
    if (bits < kHeaderBits + 48 + 32 + 80 || bitsAt(stream, kHeaderBits, 48) != kBlockMagic)
        throw std::logic_error("bzip2 piece is not one block");
    const auto crc = static_cast<std::uint32_t>(bitsAt(stream, kHeaderBits + 48, 32));
    // The padding length is stored nowhere, so each of the 8 possibilities is tried; the end
    // magic, a CRC equal to the block's and zero padding must all agree. The range returned keeps
    // the block's own magic and CRC but leaves out the stream header and trailer.
    for (std::uint64_t pad = 0; pad < 8; ++pad) {
        const std::uint64_t end = bits - pad - 80;
        if (bitsAt(stream, end, 48) == kEndMagic && bitsAt(stream, end + 48, 32) == crc &&
            bitsAt(stream, bits - pad, static_cast<int>(pad)) == 0) {
            return {kHeaderBits, end, crc};
        }
    }
    throw std::logic_error("bzip2 piece has no end where one block would end");
}

}  // namespace

Bzip2BlockEncoder::Bzip2BlockEncoder(unsigned threads) : threads_(std::max(1u, threads)) {}

void Bzip2BlockEncoder::putBits(std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        bitBuffer_ = (bitBuffer_ << 1) | ((value >> i) & 1u);
        if (++bitCount_ == 8) {
            out_.push_back(static_cast<char>(bitBuffer_));
            bitBuffer_ = 0;
            bitCount_ = 0;
        }
    }
}

void Bzip2BlockEncoder::putBitsOf(std::string_view bytes, std::uint64_t from, std::uint64_t to) {
    // Bit by bit up to a whole output byte, then a byte at a time.
    while (from < to && bitCount_ != 0) putBits(bitsAt(bytes, from++, 1), 1);
    if (from % 8 == 0) {
        for (; from + 8 <= to; from += 8) out_.push_back(bytes[static_cast<std::size_t>(from / 8)]);
    } else {
        // The output is at a byte boundary here but the source is not, so each output byte
        // straddles two source bytes: with shift 3, the low 5 bits of one and the top 3 of the
        // next.
        const unsigned shift = from % 8;
        for (; from + 8 <= to; from += 8) {
            const auto at = static_cast<std::size_t>(from / 8);
            const auto high = static_cast<unsigned char>(bytes[at]), low = static_cast<unsigned char>(bytes[at + 1]);
            out_.push_back(static_cast<char>((high << shift) | (low >> (8 - shift))));
        }
    }
    while (from < to) putBits(bitsAt(bytes, from++, 1), 1);
}

// Cuts pending_ into pieces, the last possibly short: 1,500,000 bytes give 700,000, 700,000 and
// 100,000. The calling thread takes piece 0. Failures are kept per piece and rethrown after the
// joins, before anything is written to out_.
void Bzip2BlockEncoder::compressPending() {
    if (pending_.empty()) return;
    const std::size_t pieces = (pending_.size() + kPieceBytes - 1) / kPieceBytes;
    std::vector<std::string> streams(pieces);
    std::vector<std::exception_ptr> failures(pieces);
    auto compress = [&](std::size_t i) {
        try {
            streams[i] = bzip2Compress(std::string_view(pending_).substr(i * kPieceBytes, kPieceBytes));
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < pieces; ++i) workers.emplace_back(compress, i);
    compress(0);
    for (auto& w : workers) w.join();
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    start();
    for (const auto& stream : streams) putBlock(stream, blockOf(stream));
    pending_.clear();
}

void Bzip2BlockEncoder::start() {
    if (started_) return;
    out_ += "BZh9";
    started_ = true;
}

void Bzip2BlockEncoder::putBlock(std::string_view bytes, const Bzip2Block& block) {
    // Taken before the bits are written, and counted from the start of the stream even when
    // takeOutput() has already emptied out_.
    const std::uint64_t at = (takenBytes_ + out_.size()) * 8 + static_cast<std::uint64_t>(bitCount_);
    putBitsOf(bytes, block.fromBit, block.toBit);
    // bzip2's stream CRC rotates left by one before each block's CRC goes in, so it depends on
    // block order.
    combinedCrc_ = ((combinedCrc_ << 1) | (combinedCrc_ >> 31)) ^ block.crc;
    blocks_.push_back({at, at + block.toBit - block.fromBit, block.crc});
}

void Bzip2BlockEncoder::feedBlock(std::string_view bytes, const Bzip2Block& block) {
    if (finished_) throw std::logic_error("bzip2 stream already finished");
    // Positions count from the other stream's start, but bytes begins at the byte holding fromBit:
    // for fromBit 83, 80 bits are skipped and the block starts at bit 3.
    const std::uint64_t skipped = block.fromBit / 8 * 8;
    if (block.toBit < block.fromBit || (block.toBit - skipped + 7) / 8 > bytes.size())
        throw std::logic_error("bzip2 block lies outside the bytes given");
    compressPending();
    start();
    putBlock(bytes, {block.fromBit - skipped, block.toBit - skipped, block.crc});
}

void Bzip2BlockEncoder::feed(const char* data, std::size_t size) {
    if (finished_) throw std::logic_error("bzip2 stream already finished");
    // A whole number of pieces, so piece boundaries depend neither on the thread count nor on how
    // the caller splits its input.
    const std::size_t batch = kPieceBytes * threads_;
    while (size > 0) {
        std::size_t take = std::min(size, batch - pending_.size());
        pending_.append(data, take);
        data += take;
        size -= take;
        if (pending_.size() == batch) compressPending();
    }
}

std::string Bzip2BlockEncoder::takeOutput() {
    takenBytes_ += out_.size();
    return std::exchange(out_, std::string());
}

std::string Bzip2BlockEncoder::finish() {
    if (finished_) throw std::logic_error("bzip2 stream already finished");
    finished_ = true;
    compressPending();
    if (!started_) return out_ + bzip2Compress({});  // no input: libbz2's empty stream
    putBits(kEndMagic, 48);
    putBits(combinedCrc_, 32);
    // The last byte is filled up with zero bits: with 3 bits waiting, 5 are added.
    if (bitCount_ > 0) putBits(0, 8 - bitCount_);
    return std::move(out_);
}

}  // namespace pkv
