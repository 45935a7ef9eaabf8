// SPDX-License-Identifier: Apache-2.0
// Blocks compressed on several threads and joined into one bzip2 stream, read by our decoder and by bzip2.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "PatchFixtures.h"
#include "patcher/Bzip2.h"
#include "patchmaker/Bzip2BlockEncoder.h"
#include "patchmaker/Bzip2Encoder.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

std::string decoded(const std::string& stream, bool* finished) {
    std::string out;
    Bzip2StreamDecoder decoder;
    decoder.feed(stream.data(), stream.size(), [&](const char* d, std::size_t n) { out.append(d, n); });
    *finished = decoder.finished();
    return out;
}

TEST(Bzip2BlockEncoder, MakesOneStreamThatEveryDecoderReadsBack) {
    constexpr std::size_t piece = Bzip2BlockEncoder::kPieceBytes;
    std::mt19937 rng(3);
    // Runs of exactly four bytes grow most in libbz2's run-length step: a piece must stay one block.
    std::string runsOfFour;
    for (std::size_t i = 0; runsOfFour.size() < piece; ++i) runsOfFour += std::string(4, static_cast<char>(i % 251));
    runsOfFour.resize(piece);
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"nothing", ""},
        {"one byte", "x"},
        {"a piece less one", test::structuredBytes(rng, piece - 1)},
        {"a piece", test::randomBytes(rng, piece)},
        {"a piece and one", test::structuredBytes(rng, piece + 1)},
        {"runs of four", runsOfFour + runsOfFour},
        {"several batches", test::structuredBytes(rng, 7 * piece + 12345)},
    };
    test::TempDir dir;
    for (const auto& [what, input] : inputs) {
        SCOPED_TRACE(what);
        Bzip2BlockEncoder encoder(3);
        std::string stream;
        // Fed in uneven pieces, with output taken on the way.
        for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 7 % 1000003 + 1) {
            encoder.feed(input.data() + at, std::min(step, input.size() - at));
            stream += encoder.takeOutput();
        }
        stream += encoder.finish();
        bool finished = false;
        EXPECT_TRUE(decoded(stream, &finished) == input);
        EXPECT_TRUE(finished) << "one stream, ended";
        test::writeFile(dir.file("s.bz2"), stream);
        ASSERT_EQ(test::runCommand("bzip2 -dc " + dir.file("s.bz2") + " > " + dir.file("s") + " && bzip2 -tq " +
                                   dir.file("s.bz2")),
                  0);
        EXPECT_TRUE(test::readFile(dir.file("s")) == input);
        // Up to one piece it is the stream libbz2 makes itself, bit for bit.
        if (input.size() <= piece) {
            EXPECT_TRUE(stream == bzip2Compress(input));
        }
    }
}

// A later stream takes the blocks of the pieces it shares with an earlier one as they lie there (at
// any bit within a byte), beside pieces compressed anew: the same stream, bit for bit, as compressing
// all of it, and its blocks() say where each block lies in it.
TEST(Bzip2BlockEncoder, TakesBlocksOfAnEarlierStreamAsCompressingAnewWould) {
    constexpr std::size_t piece = Bzip2BlockEncoder::kPieceBytes;
    std::mt19937 rng(5);
    const std::string first = test::structuredBytes(rng, 6 * piece + 4321);
    auto compress = [](const std::string& input, unsigned threads) {
        Bzip2BlockEncoder encoder(threads);
        encoder.feed(input.data(), input.size());
        std::string stream = encoder.finish();
        return std::pair{stream, encoder.blocks()};
    };
    const auto [earlier, earlierBlocks] = compress(first, 4);
    ASSERT_EQ(earlierBlocks.size(), 7u);
    std::set<std::uint64_t> offsets;
    for (const auto& b : earlierBlocks) offsets.insert(b.fromBit % 8);
    EXPECT_GT(offsets.size(), 1u) << "blocks at several bits within a byte";

    std::string second = first;
    second[3 * piece + 10] ^= 0x55;  // one piece changed: compressed anew, between taken ones
    Bzip2BlockEncoder encoder(2);
    std::string stream;
    for (std::size_t i = 0; i * piece < second.size(); ++i) {
        const std::string_view input = std::string_view(second).substr(i * piece, piece);
        if (i == 3) {
            encoder.feed(input.data(), input.size());
        } else {
            const Bzip2Block& b = earlierBlocks[i];
            encoder.feedBlock(std::string_view(earlier).substr(b.fromBit / 8, (b.toBit + 7) / 8 - b.fromBit / 8), b);
        }
        stream += encoder.takeOutput();
    }
    stream += encoder.finish();
    const auto [anew, anewBlocks] = compress(second, 3);
    EXPECT_TRUE(stream == anew);
    ASSERT_EQ(encoder.blocks().size(), anewBlocks.size());
    for (std::size_t i = 0; i < anewBlocks.size(); ++i) {
        EXPECT_EQ(encoder.blocks()[i].fromBit, anewBlocks[i].fromBit) << i;
        EXPECT_EQ(encoder.blocks()[i].toBit, anewBlocks[i].toBit) << i;
        EXPECT_EQ(encoder.blocks()[i].crc, anewBlocks[i].crc) << i;
    }
    bool finished = false;
    EXPECT_TRUE(decoded(stream, &finished) == second);
    EXPECT_TRUE(finished);
    EXPECT_THROW(encoder.feedBlock("x", earlierBlocks[0]), std::logic_error) << "the stream is finished";
    Bzip2BlockEncoder other(1);
    EXPECT_THROW(other.feedBlock(std::string_view(earlier).substr(0, 4), earlierBlocks[1]), std::logic_error)
        << "a block beyond the bytes given";
}

}  // namespace
}  // namespace pkv
